#include "server/store/s3_location.h"

#include <algorithm>
#include <optional>
#include <set>

namespace kelvo::server {
namespace {

// MAX_LOCATION_BYTES bounds the whole text; S3 keys are at most 1024 bytes.
constexpr std::size_t MAX_LOCATION_BYTES = 4096;
// 512 bytes of prefix, a '/' and a 64-digit chunk name stay well under S3's 1024-byte key limit.
constexpr std::size_t MAX_PREFIX_BYTES = 512;

// Every message from this parser starts with "chunks: ".
StoreError invalid(std::string what) { return StoreError{StoreError::Kind::InvalidSetting, "chunks: " + what}; }

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// A bucket name as S3 allows it: 3-63 of a-z 0-9 . -, starting and ending with a letter or digit.
bool valid_bucket(std::string_view name) {
  // "ab" fails on length, "-abc" on its first character and "My-bucket" on the uppercase letter,
  // while "my.bucket-1" passes.
  if (name.size() < 3 || name.size() > 63) return false;
  if (!is_lower_alnum(name.front()) || !is_lower_alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_lower_alnum(c) || c == '.' || c == '-'; });
}

// A prefix of segments of A-Z a-z 0-9 . _ -, none empty, "." or "..": keys that need no escaping
// in a URL or a signature.
bool valid_prefix(std::string_view prefix) {
  // Splits on '/' and checks each segment. "a//b" or "a/" yield an empty segment and fail, which
  // is why the caller strips trailing slashes first. An empty prefix would fail too, so the caller
  // checks only a non-empty one.
  if (prefix.size() > MAX_PREFIX_BYTES) return false;
  std::size_t start = 0;
  while (start <= prefix.size()) {
    const std::size_t end = std::min(prefix.find('/', start), prefix.size());
    const std::string_view segment = prefix.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (!std::all_of(segment.begin(), segment.end(),
                     [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }))
      return false;
    // After the final segment, end equals the size, so start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  return true;
}

bool valid_region(std::string_view region) {
  return !region.empty() && region.size() <= 64 &&
         std::all_of(region.begin(), region.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// '+' decodes as a space and %XX as one byte, with hex digits in either case; "%4" and "%G1" fail.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i] == '+' ? ' ' : text[i];
      continue;
    }
    // For "%41", i is 0 and the size 3, so both digits exist; a trailing "%4" fails here.
    if (i + 2 >= text.size()) return std::nullopt;
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = digit(text[i + 1]), low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // A decoded NUL is refused, because a credentials file name goes to open() as a C string, where
  // a NUL would cut it short.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// checked_endpoint accepts http(s)://host[:port] with an optional trailing '/', and nothing more.
std::expected<std::string, StoreError> checked_endpoint(std::string endpoint) {
  std::string_view rest = endpoint;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return std::unexpected(invalid("the endpoint must start with http:// or https://"));
  // One trailing '/' is tolerated and dropped from the stored value. A path such as "/x" stays in
  // the host text and fails the host check.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // An '@' anywhere in the text is refused, which catches user:password@host.
  if (rest.find('@') != std::string_view::npos)
    return std::unexpected(invalid("the endpoint must not hold credentials: give them in the environment or a file"));
  if (rest.empty()) return std::unexpected(invalid("the endpoint has no host"));
  // A bracketed host is an IPv6 literal running to ']', where ':' is allowed. An unbracketed host
  // ends at its first ':', which starts the port.
  const bool bracketed = rest.front() == '[';
  const std::size_t host_end = bracketed ? rest.find(']') : rest.find(':');
  if (bracketed && host_end == std::string_view::npos)
    return std::unexpected(invalid("the endpoint's host is malformed"));
  const std::string_view host = rest.substr(0, bracketed ? host_end + 1 : std::min(host_end, rest.size()));
  std::string_view port = rest.substr(host.size());
  auto host_char = [&](char c) {
    return is_alnum(c) || c == '.' || c == '-' || (bracketed && (c == ':' || c == '[' || c == ']'));
  };
  if (host.empty() || host == "[]" || !std::all_of(host.begin(), host.end(), host_char))
    return std::unexpected(invalid("the endpoint's host is malformed"));
  if (!port.empty()) {
    // The port is ':' then 1 to 5 digits, so stoul sees at most five digits. ":0" and ":65536"
    // fail, while ":9000" passes.
    if (port.front() != ':' || port.size() < 2 || port.size() > 6 ||
        !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port.substr(1))) > 65535 || std::stoul(std::string(port.substr(1))) == 0)
      return std::unexpected(invalid("the endpoint's port is malformed"));
  }
  // The text is returned as given, scheme and host case included, minus one trailing '/'.
  endpoint.resize(endpoint.size() - (endpoint.ends_with('/') ? 1 : 0));
  return endpoint;
}

}  // namespace

// With an empty prefix, keys carry no leading '/': "abc", not "/abc".
std::string S3Location::key_prefix() const { return prefix.empty() ? std::string() : prefix + "/"; }

std::string S3Location::object_key(std::string_view name) const { return key_prefix() + std::string(name); }

std::string S3Location::bucket_url() const {
  if (path_style) return endpoint + "/" + bucket;
  const std::size_t host = endpoint.find("://") + 3;
  return endpoint.substr(0, host) + bucket + "." + endpoint.substr(host);
}

std::string S3Location::object_url(std::string_view key) const { return bucket_url() + "/" + std::string(key); }

std::string S3Location::describe() const {
  return std::string(S3_SCHEME) + bucket + (prefix.empty() ? "" : "/" + prefix);
}

std::expected<S3Location, StoreError> parse_s3_location(std::string_view text) {
  // The length is checked first, so no later step works on oversized input.
  if (text.size() > MAX_LOCATION_BYTES) return std::unexpected(invalid("the location is too long"));
  if (!text.starts_with(S3_SCHEME)) return std::unexpected(invalid("an S3 location starts with s3://"));
  text.remove_prefix(S3_SCHEME.size());
  // Only the first '?' splits; any later one belongs to the query.
  const std::size_t query_at = text.find('?');
  const std::string_view path = text.substr(0, query_at);
  const std::string_view query = query_at == std::string_view::npos ? std::string_view() : text.substr(query_at + 1);

  S3Location where;
  const std::size_t slash = path.find('/');
  where.bucket = std::string(path.substr(0, slash));
  if (!valid_bucket(where.bucket))
    return std::unexpected(invalid("the bucket name must be 3 to 63 of a-z, 0-9, '.' and '-'"));
  if (slash != std::string_view::npos) {
    std::string_view prefix = path.substr(slash + 1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    if (!prefix.empty() && !valid_prefix(prefix))
      return std::unexpected(invalid("the prefix must be segments of A-Z, a-z, 0-9, '.', '_' and '-' joined by '/'"));
    where.prefix = std::string(prefix);
  }

  std::set<std::string> seen;
  std::optional<std::string> style;
  std::size_t start = 0;
  // The emptiness guard keeps an empty query from yielding one empty pair. Empty pairs from "&&"
  // or a trailing '&' are skipped.
  while (!query.empty() && start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Only the value is decoded. The name is compared as written and is case-sensitive.
    if (eq == std::string_view::npos) return std::unexpected(invalid("a parameter has no value"));
    const std::string name(pair.substr(0, eq));
    auto value = percent_decoded(pair.substr(eq + 1));
    if (!value) return std::unexpected(invalid("the parameter " + name + " is malformed"));
    if (name != "endpoint" && name != "region" && name != "style" && name != "credentials")
      return std::unexpected(invalid("unknown parameter (use endpoint, region, style or credentials)"));
    // insert's .second is false for a name already seen, so "?region=a&region=b" fails instead of
    // the later value winning.
    if (!seen.insert(name).second) return std::unexpected(invalid("the parameter " + name + " is given twice"));
    if (name == "endpoint") {
      auto endpoint = checked_endpoint(std::move(*value));
      if (!endpoint) return std::unexpected(endpoint.error());
      where.endpoint = std::move(*endpoint);
    } else if (name == "region") {
      if (!valid_region(*value)) return std::unexpected(invalid("the region must be a-z, 0-9 and '-'"));
      where.region = std::move(*value);
    } else if (name == "style") {
      if (*value != "path" && *value != "virtual") return std::unexpected(invalid("the style is path or virtual"));
      style = std::move(*value);
    } else {
      // An empty endpoint fails in checked_endpoint, an empty region in valid_region, and an empty
      // style in the check above.
      if (value->empty()) return std::unexpected(invalid("the credentials file is empty"));
      where.credentials_file = std::move(*value);
    }
  }
  where.path_style = !where.endpoint.empty();
  // path_style is decided from whether an endpoint was given, before the default fills one in. The
  // default uses the parsed region, so the order of parameters does not matter.
  if (where.endpoint.empty()) where.endpoint = "https://s3." + where.region + ".amazonaws.com";
  // An explicit style overrides either default: with an endpoint and "style=virtual", the bucket
  // goes into the host.
  if (style) where.path_style = *style == "path";
  return where;
}

}  // namespace kelvo::server
