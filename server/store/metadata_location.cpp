/*
 * Parses the metadata location setting into a MetadataLocation, and writes locations back out with
 * passwords masked. parse_metadata_location picks the engine by prefix. Empty text means meta.db
 * in the data folder, "sqlite:" takes the rest as a file path, and either PostgreSQL scheme keeps
 * the whole text as the URI. redact_uri splits a URI into scheme, authority, path and query, then
 * masks the password in the user info and in any password query parameter. shown applies it to
 * PostgreSQL locations and prints SQLite ones as their path.
 */
#include "server/store/metadata_location.h"

#include <algorithm>
#include <optional>

namespace kelvo::server {
namespace {

constexpr std::string_view SQLITE_SCHEME = "sqlite:";
// Both spellings are accepted; postgres_scheme returns the one matched, so its length marks where
// the authority begins.
constexpr std::string_view POSTGRES_SCHEMES[] = {"postgresql://", "postgres://"};

StoreError invalid(std::string why) { return {StoreError::Kind::InvalidSetting, "metadata location: " + why}; }

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// is_uri_byte: printable ASCII without spaces; anything else must be percent-encoded.
bool is_uri_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes 0x21 to 0x7E pass; space, control bytes and every byte at or above 0x80 fail.
  return u > 0x20 && u < 0x7F;
}

std::optional<std::string_view> postgres_scheme(std::string_view text) {
  for (std::string_view scheme : POSTGRES_SCHEMES)
    if (starts_with(text, scheme)) return scheme;
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// percent_decoded decodes %XX escapes, as libpq does for the names of URI parameters; a broken
// escape is kept as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters after '%': "%4" at the end, or "%zz", is copied
    // unchanged one byte at a time.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// redact_authority hides the password of "user:password@host".
std::string redact_authority(std::string_view authority) {
  // The last '@' ends the user info and the first ':' in it starts the password, so "ada:p:w@db"
  // becomes "ada:***@db". Without an '@', or without a ':' before it, there is nothing to hide.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  const std::string_view user_info = authority.substr(0, at);
  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return std::string(authority);
  return std::string(user_info.substr(0, colon)) + ":***" + std::string(authority.substr(at));
}

// redact_parameters hides the value of every `password` parameter of "a=1&password=x".
std::string redact_parameters(std::string_view query) {
  std::string out;
  // The loop runs while start <= size, so an empty query or a trailing '&' still yields a final
  // empty parameter, and the rejoined text keeps its shape.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view parameter = query.substr(start, amp - start);
    const std::size_t eq = parameter.find('=');
    // The name is compared after percent-decoding, so "pass%77ord=x" is masked as well as
    // "password=x". A parameter with no '=' is kept as it is.
    const std::string name = percent_decoded(parameter.substr(0, eq));
    if (start > 0) out += '&';
    out += name == "password" && eq != std::string_view::npos ? std::string(parameter.substr(0, eq)) + "=***"
                                                              : std::string(parameter);
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::expected<MetadataLocation, StoreError> parse_metadata_location(std::string_view text,
                                                                    const std::filesystem::path& data_dir) {
  // Empty text is the default location and is handled before the length bound.
  if (text.empty()) return MetadataLocation{Engine::Sqlite, data_dir / "meta.db", ""};
  if (text.size() > MAX_METADATA_LOCATION_BYTES)
    return std::unexpected(invalid("longer than " + std::to_string(MAX_METADATA_LOCATION_BYTES) + " bytes"));
  if (starts_with(text, SQLITE_SCHEME)) {
    const std::string_view path = text.substr(SQLITE_SCHEME.size());
    if (path.empty()) return std::unexpected(invalid("sqlite: needs the path of the database file"));
    if (std::any_of(path.begin(), path.end(), is_control))
      return std::unexpected(invalid("control characters in the path"));
    return MetadataLocation{Engine::Sqlite, std::filesystem::path(path), ""};
  }
  if (auto scheme = postgres_scheme(text)) {
    // Every byte, scheme included, must be printable ASCII without spaces; beyond that the URI is
    // kept verbatim, not parsed.
    if (!std::all_of(text.begin(), text.end(), is_uri_byte))
      return std::unexpected(invalid("spaces, control characters and non-ASCII bytes must be percent-encoded"));
    return MetadataLocation{Engine::Postgresql, {}, std::string(text)};
  }
  // The error never includes the text, so a password in an unknown location is not echoed.
  return std::unexpected(invalid("use sqlite:PATH or postgresql://..."));
}

std::string redact_uri(std::string_view uri) {
  const auto scheme = postgres_scheme(uri);
  const std::size_t head = scheme ? scheme->size() : 0;
  const std::size_t query_at = std::min(uri.find('?', head), uri.size());
  const std::size_t path_at = std::min(uri.find('/', head), query_at);
  std::string out(uri.substr(0, head));
  out += redact_authority(uri.substr(head, path_at - head));
  out += uri.substr(path_at, query_at - path_at);
  if (query_at < uri.size()) out += "?" + redact_parameters(uri.substr(query_at + 1));
  return out;
}

std::string shown(const MetadataLocation& location) {
  if (location.engine == Engine::Sqlite) return "sqlite:" + location.file.string();
  return redact_uri(location.uri);
}

}  // namespace kelvo::server
