#include "server/store/s3_client.h"

#include <curl/curl.h>
#include <gnutls/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/ascii_text.h"

#include "server/store/s3_listing.h"
#include "server/store/secret.h"

namespace kelvo::server {
namespace {

// The SHA-256 of an empty body, which GET, HEAD, DELETE and listings sign.
constexpr const char* EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// MAX_LISTING_BYTES bounds a listing page's body (1000 keys take some 300 KB); MAX_ERROR_BYTES
// the part of an error body that is kept.
constexpr std::size_t MAX_LISTING_BYTES = 16 << 20;
constexpr std::size_t MAX_ERROR_BYTES = 16 << 10;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// uri_encoded escapes everything but the unreserved characters, as a signature's canonical
// query does, so that libcurl signs the query exactly as it is sent.
std::string uri_encoded(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string md5_hex_and_base64(std::span<const std::uint8_t> body, std::string* base64) {
  std::uint8_t digest[16];
  gnutls_hash_fast(GNUTLS_DIG_MD5, body.data(), body.size(), digest);
  char encoded[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  *base64 = encoded;
  return to_hex(digest);
}

std::string sha256_hex(std::span<const std::uint8_t> body) {
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, body.data(), body.size(), digest);
  return to_hex(digest);
}

// total_of reads the whole size from a Content-Range "bytes FIRST-LAST/TOTAL".
std::optional<std::uint64_t> total_of(std::string_view content_range) {
  const std::size_t slash = content_range.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return decimal_number(content_range.substr(slash + 1));
}

// first_of reads where a Content-Range "bytes FIRST-LAST/TOTAL" starts.
std::optional<std::uint64_t> first_of(std::string_view content_range) {
  if (!content_range.starts_with("bytes ")) return std::nullopt;
  content_range.remove_prefix(6);
  return decimal_number(content_range.substr(0, content_range.find('-')));
}

bool transient(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Exchange is one request and what came back of its last try.
struct S3Client::Exchange {
  // The request.
  std::string method;  // GET, PUT, HEAD, DELETE
  std::string url;
  std::string what;  // "GET key", for errors
  std::vector<std::string> headers;
  std::span<const std::uint8_t> upload;
  std::string range;  // "FIRST-LAST", or empty
  // Where a successful body goes: into `sink` (after `skip` bytes of a whole object sent for a
  // range) or into `text`.
  std::span<std::uint8_t> sink;
  std::uint64_t skip = 0;
  bool into_text = false;
  // checked_etag, for a PUT: the MD5 the answered ETag must match when it is an MD5.
  std::string checked_etag;

  // What came back.
  CURLcode result = CURLE_OK;
  long status = 0;
  std::uint64_t seen = 0;  // body bytes of a successful answer, skipped ones included
  std::size_t received = 0;
  bool overflow = false;     // a listing longer than any should be
  bool sink_filled = false;  // the sink was full before the body ended
  std::string text;
  std::string error_body;
  std::string etag, content_range, content_length, last_modified;
  std::size_t uploaded = 0;
  char curl_error[CURL_ERROR_SIZE] = {};
  void* handle = nullptr;

  void reset() {
    result = CURLE_OK;
    status = 0;
    seen = 0;
    received = 0;
    overflow = false;
    sink_filled = false;
    text.clear();
    error_body.clear();
    etag.clear();
    content_range.clear();
    content_length.clear();
    last_modified.clear();
    uploaded = 0;
    curl_error[0] = '\0';
  }

  bool success() const { return result == CURLE_OK && status >= 200 && status < 300; }
};

namespace {

using Exchange = S3Client::Exchange;

long status_now(Exchange& x) {
  long status = 0;
  curl_easy_getinfo(static_cast<CURL*>(x.handle), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const long status = status_now(x);
  if (status < 200 || status >= 300) {
    x.error_body.append(data, std::min(n, MAX_ERROR_BYTES - std::min(MAX_ERROR_BYTES, x.error_body.size())));
    return n;
  }
  if (x.into_text) {
    if (x.text.size() + n > MAX_LISTING_BYTES) {
      x.overflow = true;
      return 0;
    }
    x.text.append(data, n);
    return n;
  }
  std::size_t offset = 0;
  // A service that ignored the range sends the whole object (200): skip to the offset.
  const std::uint64_t skip = status == 200 ? x.skip : 0;
  if (x.seen < skip) offset = static_cast<std::size_t>(std::min<std::uint64_t>(n, skip - x.seen));
  x.seen += n;
  // A service may send more than the range asked for (some answer bytes=0-0 with the whole
  // object): what fits is kept and the transfer ends there, since nothing more is wanted.
  const std::size_t keep = std::min(n - offset, x.sink.size() - x.received);
  std::memcpy(x.sink.data() + x.received, data + offset, keep);
  x.received += keep;
  if (keep < n - offset) {
    x.sink_filled = true;
    return 0;
  }
  return n;
}

std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::string_view line(data, n);
  // Each answer (a 100 Continue first, say) starts anew.
  if (line.starts_with("HTTP/")) {
    x.etag.clear();
    x.content_range.clear();
    x.content_length.clear();
    x.last_modified.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  if (equals_ignoring_case(name, "etag"))
    x.etag = value;
  else if (equals_ignoring_case(name, "content-range"))
    x.content_range = value;
  else if (equals_ignoring_case(name, "content-length"))
    x.content_length = value;
  else if (equals_ignoring_case(name, "last-modified"))
    x.last_modified = value;
  return n;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t give = std::min(size * n, x.upload.size() - x.uploaded);
  std::memcpy(buffer, x.upload.data() + x.uploaded, give);
  x.uploaded += give;
  return give;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto& x = *static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > x.upload.size())
    return CURL_SEEKFUNC_CANTSEEK;
  x.uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// retryable tells whether a failed try may succeed when made again.
bool retryable(const Exchange& x, const std::string& code) {
  if (x.overflow) return false;
  if (x.result != CURLE_OK) return transient(x.result);
  if (x.status >= 500 || x.status == 429) return true;
  return code == "RequestTimeout" || code == "SlowDown";
}

// unquoted is an ETag without its quotes.
std::string unquoted(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

bool is_md5(const std::string& etag) {
  return etag.size() == 32 && std::all_of(etag.begin(), etag.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// etag_matches is false only when the ETag is an MD5 other than `md5`: services that encrypt
// answer ETags that are no MD5, and those checked Content-MD5 themselves.
bool etag_matches(const std::string& etag, const std::string& md5) {
  const std::string bare = unquoted(etag);
  return !is_md5(bare) || equals_ignoring_case(bare, md5);
}

std::string describe_failure(const Exchange& x, const std::string& code) {
  if (x.overflow) return x.what + ": the answer is longer than expected";
  if (x.result != CURLE_OK)
    return x.what + ": " + (x.curl_error[0] ? std::string(x.curl_error) : curl_easy_strerror(x.result));
  return x.what + ": HTTP " + std::to_string(x.status) + (code.empty() ? "" : " " + code);
}

}  // namespace

S3Client::S3Client(S3Location where, S3Credentials keys, S3ClientOptions options)
    : where_(std::move(where)),
      keys_(std::move(keys)),
      options_(options),
      signing_("aws:amz:" + where_.region + ":s3") {
  init_curl_once();
  if (const char* bundle = std::getenv("AWS_CA_BUNDLE")) ca_bundle_ = bundle;
}

S3Client::~S3Client() {
  for (void* handle : free_handles_) curl_easy_cleanup(static_cast<CURL*>(handle));
  sodium_memzero(keys_.secret_access_key.data(), keys_.secret_access_key.size());
}

void* S3Client::take_handle() {
  {
    std::lock_guard lock(handles_mutex_);
    if (!free_handles_.empty()) {
      void* handle = free_handles_.back();
      free_handles_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void S3Client::give_back(void* handle) {
  std::lock_guard lock(handles_mutex_);
  free_handles_.push_back(handle);
}

void S3Client::perform_once(Exchange& x) {
  x.reset();
  CURL* curl = static_cast<CURL*>(take_handle());
  if (!curl) {
    x.result = CURLE_OUT_OF_MEMORY;
    return;
  }
  x.handle = curl;
  curl_easy_reset(curl);
  curl_slist* headers = nullptr;
  for (const std::string& h : x.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, x.curl_error);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.try_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!ca_bundle_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle_.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, signing_.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, keys_.access_key_id.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, keys_.secret_access_key.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  if (x.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.upload.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &x);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &x);
  } else if (x.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (x.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, x.method.c_str());
  }
  if (!x.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, x.range.c_str());
  x.result = curl_easy_perform(curl);
  if (x.result == CURLE_WRITE_ERROR && x.sink_filled) x.result = CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &x.status);
  // The handle keeps pointers into this exchange: clear them before another request takes it.
  curl_easy_reset(curl);
  curl_slist_free_all(headers);
  x.handle = nullptr;
  give_back(curl);
}

std::expected<void, S3Failure> S3Client::perform(Exchange& x) {
  x.headers.push_back("x-amz-content-sha256: " +
                      (x.method == "PUT" ? sha256_hex(x.upload) : std::string(EMPTY_SHA256)));
  if (!keys_.session_token.empty()) x.headers.push_back("x-amz-security-token: " + keys_.session_token);
  Backoff backoff(options_.backoff);
  for (;;) {
    perform_once(x);
    std::string code = x.success() ? "" : s3_error_code(x.error_body);
    if (x.success() && !x.checked_etag.empty() && !etag_matches(x.etag, x.checked_etag)) {
      // The service holds other bytes than were sent: send them again.
      code = "ETagMismatch";
      x.status = 500;
    }
    if (x.success()) return {};
    auto wait = retryable(x, code) ? backoff.next() : std::nullopt;
    if (!wait) return std::unexpected(S3Failure{x.result == CURLE_OK ? x.status : 0, code, describe_failure(x, code)});
    std::this_thread::sleep_for(*wait);
  }
}

std::expected<void, S3Failure> S3Client::put_object(const std::string& key, std::span<const std::uint8_t> body) {
  Exchange x;
  x.method = "PUT";
  x.url = where_.object_url(key);
  x.what = "PUT " + key;
  x.upload = body;
  std::string md5_base64;
  x.checked_etag = md5_hex_and_base64(body, &md5_base64);
  x.headers.push_back("Content-MD5: " + md5_base64);
  return perform(x);
}

std::expected<S3Client::Got, S3Failure> S3Client::get_object(const std::string& key, std::uint64_t offset,
                                                             std::span<std::uint8_t> out) {
  Exchange x;
  x.method = "GET";
  x.url = where_.object_url(key);
  x.what = "GET " + key;
  x.sink = out;
  if (out.empty()) return std::unexpected(S3Failure{0, "", x.what + ": nothing to read"});
  x.range = std::to_string(offset) + "-" + std::to_string(offset + out.size() - 1);
  x.skip = offset;
  if (auto done = perform(x); !done) return std::unexpected(done.error());
  Got got{x.received, 0};
  if (x.status == 206) {
    auto total = total_of(x.content_range);
    if (!total || first_of(x.content_range) != offset)
      return std::unexpected(S3Failure{x.status, "", x.what + ": the answer's Content-Range is not the one asked for"});
    got.total = *total;
  } else {
    // The whole object came: the range was ignored, or covered it all (its length, when the
    // transfer ended early because the rest was not wanted).
    got.total = decimal_number(x.content_length).value_or(x.seen);
    if (offset >= got.total) return std::unexpected(S3Failure{416, "", x.what + ": offset past the end"});
  }
  const std::uint64_t expected = std::min<std::uint64_t>(out.size(), got.total - std::min(got.total, offset));
  if (got.bytes != expected)
    return std::unexpected(
        S3Failure{0, "", x.what + ": " + std::to_string(got.bytes) + " bytes came of " + std::to_string(expected)});
  return got;
}

std::expected<std::optional<ObjectInfo>, S3Failure> S3Client::head_object(const std::string& key) {
  Exchange x;
  x.method = "HEAD";
  x.url = where_.object_url(key);
  x.what = "HEAD " + key;
  if (auto done = perform(x); !done) {
    if (done.error().not_found()) return std::nullopt;
    return std::unexpected(done.error());
  }
  ObjectInfo info;
  info.etag = unquoted(x.etag);
  auto size = decimal_number(x.content_length);
  if (!size) return std::unexpected(S3Failure{x.status, "", x.what + ": the answer has no Content-Length"});
  info.size = *size;
  const time_t modified = curl_getdate(x.last_modified.c_str(), nullptr);
  info.modified_at = modified < 0 ? 0 : static_cast<std::int64_t>(modified);
  return info;
}

std::expected<bool, S3Failure> S3Client::holds_object(const std::string& key, std::span<const std::uint8_t> body) {
  auto info = head_object(key);
  if (!info) return std::unexpected(info.error());
  if (!*info || (*info)->size != body.size() || !is_md5((*info)->etag)) return false;
  std::string unused;
  return equals_ignoring_case((*info)->etag, md5_hex_and_base64(body, &unused));
}

std::expected<void, S3Failure> S3Client::delete_object(const std::string& key) {
  Exchange x;
  x.method = "DELETE";
  x.url = where_.object_url(key);
  x.what = "DELETE " + key;
  auto done = perform(x);
  if (!done && done.error().not_found() && done.error().code != "NoSuchBucket") return {};
  return done;
}

std::expected<ListPage, S3Failure> S3Client::list_objects(const std::string& prefix, const std::string& token,
                                                          int max_keys) {
  Exchange x;
  x.method = "GET";
  x.what = "LIST " + prefix;
  x.into_text = true;
  // The parameters in the order, and with the escaping, of a signature's canonical query.
  std::string query;
  if (!token.empty()) query += "continuation-token=" + uri_encoded(token) + "&";
  query += "list-type=2&max-keys=" + std::to_string(max_keys) + "&prefix=" + uri_encoded(prefix);
  x.url = where_.bucket_url() + "?" + query;
  if (auto done = perform(x); !done) return std::unexpected(done.error());
  auto page = parse_s3_list_page(x.text);
  if (!page) return std::unexpected(S3Failure{x.status, "", x.what + ": " + page.error()});
  return std::move(*page);
}

}  // namespace kelvo::server
