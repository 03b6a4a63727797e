/*
 * Reads anonymous S3 requests. classify maps the method, key and query to an S3Operation.
 * parse_list_request checks a listing's query and fills a ListRequest. The s3_status, s3_code and
 * s3_message switches give each error code its HTTP status, Code text and default wording. A
 * continuation token is "k1." followed by the unpadded base64url of the key to resume after.
 * Decoding checks the prefix, the length, the exact spelling and the absence of NUL before the key
 * becomes a listing's start.
 */
#include "server/web/s3/s3_request.h"

#include <algorithm>
#include <charconv>
#include <span>

namespace kelvo::server::web {
namespace {

// The sub-resources of a bucket and of an object that select something other than a listing or
// the object's bytes: this endpoint serves none of them.
constexpr std::string_view kBucketSubresources[] = {"acl",
                                                    "policy",
                                                    "cors",
                                                    "lifecycle",
                                                    "tagging",
                                                    "versioning",
                                                    "versions",
                                                    "uploads",
                                                    "website",
                                                    "logging",
                                                    "notification",
                                                    "replication",
                                                    "encryption",
                                                    "object-lock",
                                                    "ownershipControls",
                                                    "publicAccessBlock",
                                                    "accelerate",
                                                    "requestPayment",
                                                    "analytics",
                                                    "metrics",
                                                    "inventory",
                                                    "intelligent-tiering"};
// A request on a key that has any of these query names present is answered NotImplemented,
// whatever the method's GET or HEAD.
constexpr std::string_view kObjectSubresources[] = {"acl",        "tagging",    "torrent", "retention",
                                                    "legal-hold", "attributes", "uploadId"};

// A continuation token is this prefix and the key in base64url; the prefix lets a later format
// tell its tokens apart.
constexpr std::string_view kTokenPrefix = "k1.";
// Bounds the decoded key. It also sets the longest encoded part accepted, (1024 × 4 + 2) / 3 =
// 1366 characters.
constexpr std::size_t kMaxTokenKeyBytes = 1024;
// A character's index in this alphabet is its 6-bit value.
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool has_any(const RequestTarget& target, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&target](std::string_view name) { return target.has(name); });
}

// classify checks this before anything else. Writes therefore map to AccessDenied even when they
// name a sub-resource.
bool is_write(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "DELETE" || method == "PATCH";
}

// HEAD on the bucket is HeadBucket whatever the query holds. Methods other than GET and HEAD, such
// as OPTIONS, are NotImplemented.
S3Operation classify_bucket(std::string_view method, const RequestTarget& target) {
  if (method == "HEAD") return S3Operation::HeadBucket;
  if (method != "GET") return S3Operation::NotImplemented;
  if (target.has("location")) return S3Operation::GetBucketLocation;
  if (has_any(target, kBucketSubresources)) return S3Operation::NotImplemented;
  return S3Operation::ListObjects;
}

S3Operation classify_object(std::string_view method, const RequestTarget& target) {
  if (method != "GET" && method != "HEAD") return S3Operation::NotImplemented;
  if (has_any(target, kObjectSubresources)) return S3Operation::NotImplemented;
  return method == "GET" ? S3Operation::GetObject : S3Operation::HeadObject;
}

S3Error invalid_argument(std::string message) { return S3Error{S3ErrorCode::InvalidArgument, std::move(message)}; }

// parse_max_keys reads a non-negative decimal count (S3 answers at most MAX_LIST_KEYS anyway).
std::optional<int> parse_max_keys(std::string_view text) {
  // Requiring a leading digit rejects "", "-1", "+5" and " 5". Without this check from_chars would
  // accept a minus sign.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflowing count such as "99999999999" fails with result_out_of_range, and "10x" fails the
  // end check. An accepted value above the limit is clamped, so "5000" becomes 1000.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::min(value, MAX_LIST_KEYS);
}

int base64url_value(char c) {
  const std::size_t index = kBase64Url.find(c);
  return index == std::string_view::npos ? -1 : static_cast<int>(index);
}

// Bits are accumulated and emitted 6 at a time, and a leftover of 2 or 4 bits is zero-padded. For
// example, "k" (0x6B) yields 26 ('a') and then 48 ('w'), giving "aw", with no "=" padding.
std::string base64url_encode(std::string_view bytes) {
  std::string text;
  // This is an upper bound on the unpadded length, which is ceil(8n / 6).
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      text.push_back(kBase64Url[(bits >> pending) & 0x3F]);
    }
  }
  if (pending > 0) text.push_back(kBase64Url[(bits << (6 - pending)) & 0x3F]);
  return text;
}

// base64url_decode accepts only the unpadded form base64url_encode writes: one text per byte
// string, so a token cannot be re-spelled.
std::optional<std::string> base64url_decode(std::string_view text) {
  // A single leftover character carries only 6 bits, too few for a byte, so no encoding of any
  // byte string has length ≡ 1 mod 4.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : text) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    // A byte is emitted once 8 bits have gathered. After the last character, 0, 2 or 4 bits
    // remain.
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  // The leftover bits must be the zero padding the encoder writes. "aw" decodes to "k", but "ax"
  // leaves 0001 and is refused, so each key has exactly one token.
  if ((bits & ((1u << pending) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

// InternalError, and any value outside the enum, leave the switch and reach the 500 below. s3_code
// and s3_message follow the same shape.
int s3_status(S3ErrorCode code) {
  switch (code) {
    case S3ErrorCode::AccessDenied:
      return 403;
    case S3ErrorCode::InvalidArgument:
      return 400;
    case S3ErrorCode::InvalidRange:
      return 416;
    case S3ErrorCode::NoSuchBucket:
    case S3ErrorCode::NoSuchKey:
      return 404;
    case S3ErrorCode::NotImplemented:
      return 501;
    case S3ErrorCode::MethodNotAllowed:
      return 405;
    case S3ErrorCode::SlowDown:
      return 503;
    case S3ErrorCode::InternalError:
      break;
  }
  return 500;
}

std::string_view s3_code(S3ErrorCode code) {
  switch (code) {
    case S3ErrorCode::AccessDenied:
      return "AccessDenied";
    case S3ErrorCode::InvalidArgument:
      return "InvalidArgument";
    case S3ErrorCode::InvalidRange:
      return "InvalidRange";
    case S3ErrorCode::NoSuchBucket:
      return "NoSuchBucket";
    case S3ErrorCode::NoSuchKey:
      return "NoSuchKey";
    case S3ErrorCode::NotImplemented:
      return "NotImplemented";
    case S3ErrorCode::MethodNotAllowed:
      return "MethodNotAllowed";
    case S3ErrorCode::SlowDown:
      return "SlowDown";
    case S3ErrorCode::InternalError:
      break;
  }
  return "InternalError";
}

std::string_view s3_message(S3ErrorCode code) {
  switch (code) {
    case S3ErrorCode::AccessDenied:
      return "Access Denied";
    case S3ErrorCode::InvalidArgument:
      return "Invalid Argument";
    case S3ErrorCode::InvalidRange:
      return "The requested range is not satisfiable";
    case S3ErrorCode::NoSuchBucket:
      return "The specified bucket does not exist";
    case S3ErrorCode::NoSuchKey:
      return "The specified key does not exist.";
    case S3ErrorCode::NotImplemented:
      return "A header you provided implies functionality that is not implemented";
    case S3ErrorCode::MethodNotAllowed:
      return "The specified method is not allowed against this resource.";
    case S3ErrorCode::SlowDown:
      return "Please reduce your request rate.";
    case S3ErrorCode::InternalError:
      break;
  }
  return "We encountered an internal error. Please try again.";
}

S3Operation classify(std::string_view method, std::string_view key, const RequestTarget& target) {
  // Writes are tested first, so a PUT or DELETE on a bucket, key or sub-resource is AccessDenied,
  // never NotImplemented.
  if (is_write(method)) return S3Operation::AccessDenied;
  return key.empty() ? classify_bucket(method, target) : classify_object(method, target);
}

std::expected<ListRequest, S3Error> parse_list_request(const RequestTarget& target) {
  ListRequest request;
  // If list-type is absent the request stays version 1. When it is present, only the exact text
  // "2" is accepted.
  if (auto list_type = target.value("list-type")) {
    if (*list_type != "2") return std::unexpected(invalid_argument("Invalid List Type specified in Request"));
    request.version = 2;
  }
  // An absent prefix or delimiter and an empty one give the same empty string.
  request.prefix = target.value("prefix").value_or("");
  request.delimiter = target.value("delimiter").value_or("");
  if (auto max_keys = target.value("max-keys")) {
    auto count = parse_max_keys(*max_keys);
    if (!count) return std::unexpected(invalid_argument("Provided max-keys not an integer or within integer range"));
    request.max_keys = *count;
  }
  if (auto encoding = target.value("encoding-type")) {
    if (*encoding != "url") return std::unexpected(invalid_argument("Invalid Encoding Method specified in Request"));
    request.url_encoded = true;
  }
  // A v1 request returns here, so fetch-owner, start-after and continuation-token are neither read
  // nor checked. An empty marker is echoed but does not set a start.
  if (request.version == 1) {
    request.marker = target.value("marker");
    if (request.marker && !request.marker->empty()) request.after = request.marker;
    return request;
  }
  request.fetch_owner = target.value("fetch-owner") == "true";
  if (auto start_after = target.value("start-after"); start_after && !start_after->empty()) {
    request.start_after = start_after;
    request.after = start_after;
  }
  // The token is read after start-after, so when both are sent the token's key replaces `after`,
  // while start_after is still echoed. An empty token fails the prefix check and is refused.
  if (auto token = target.value("continuation-token")) {
    auto key = decode_continuation_token(*token);
    if (!key) return std::unexpected(invalid_argument("The continuation token provided is incorrect"));
    request.continuation_token = std::move(token);
    request.after = std::move(key);
  }
  return request;
}

// For example, continuation_token("k") gives "k1.aw".
std::string continuation_token(std::string_view key) { return std::string(kTokenPrefix) + base64url_encode(key); }

std::optional<std::string> decode_continuation_token(std::string_view token) {
  if (!token.starts_with(kTokenPrefix)) return std::nullopt;
  const std::string_view encoded = token.substr(kTokenPrefix.size());
  // The length is checked before decoding, so oversized input is refused without being decoded:
  // 1366 characters is the unpadded length of a 1024-byte key.
  if (encoded.size() > (kMaxTokenKeyBytes * 4 + 2) / 3) return std::nullopt;
  auto key = base64url_decode(encoded);
  // A decoded key containing a NUL byte is refused like a malformed token.
  if (!key || key->size() > kMaxTokenKeyBytes || key->find('\0') != std::string::npos) return std::nullopt;
  return key;
}

}  // namespace kelvo::server::web
