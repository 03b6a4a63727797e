/*
 * Decodes request targets and percent-escapes on the way in, and escapes text on the way out.
 * parse_request_target splits the raw target at its first '?' and decodes the path with '+' kept
 * as '+'. It hands the rest to parse_query, which decodes each name and value with '+' read as a
 * space. RequestTarget's lookups then scan those ordered pairs, and percent_encode does the
 * reverse for text going out.
 */
#include "server/web/http/request_target.h"

#include <algorithm>

namespace kelvo::server::web {
namespace {

// -1 marks any byte that is not a hex digit, which percent_decode turns into a failed decode.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// parse_query reads name=value pairs split by '&'. Empty pieces ("a=1&&b=2", a trailing "&") are
// skipped: clients build queries by concatenation and leave them behind.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> query;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    // With no '&' left, raw becomes empty and this piece is the last.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    // Without '=', eq is npos, so the whole piece is the name and the value is empty: "download"
    // gives ("download", "").
    const std::size_t eq = piece.find('=');
    auto name = percent_decode(piece.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    query.emplace_back(std::move(*name), std::move(*value));
  }
  return query;
}

}  // namespace

bool RequestTarget::has(std::string_view name) const {
  // Names compare exactly, so "Download" does not match "download".
  return std::any_of(query.begin(), query.end(), [name](const auto& entry) { return entry.first == name; });
}

std::optional<std::string> RequestTarget::value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    // With duplicate names the first one in the query wins.
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<RequestTarget> parse_request_target(std::string_view raw) {
  if (raw.empty() || raw.front() != '/' || raw.size() > MAX_TARGET_BYTES) return std::nullopt;
  // Only the first '?' splits; any later '?' is part of the query.
  const std::size_t question = raw.find('?');
  auto path = percent_decode(raw.substr(0, question), false);
  if (!path) return std::nullopt;
  auto query = parse_query(question == std::string_view::npos ? std::string_view() : raw.substr(question + 1));
  if (!query) return std::nullopt;
  return RequestTarget{std::move(*path), std::move(*query)};
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs the '%' and two more bytes: "%4" at the end has only two bytes left and
      // fails.
      if (text.size() - i < 3) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2*16 + 15 = 47, which is '/'.
      c = static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    // This check runs after decoding, so both a literal NUL and "%00" fail.
    if (c == '\0') return std::nullopt;
    decoded.push_back(c);
  }
  return decoded;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    if (is_unreserved(c) || (c == '/' && keep_slash)) {
      encoded.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded.push_back('%');
    // Upper-case hex digits: byte 0xC3 becomes "%C3".
    encoded.push_back(kHex[byte >> 4]);
    encoded.push_back(kHex[byte & 0x0F]);
  }
  return encoded;
}

}  // namespace kelvo::server::web
