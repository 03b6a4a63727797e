#include "server/web/http/content_disposition.h"

#include <cstddef>

#include "core/wire/codec.h"
#include "server/web/http/request_target.h"

namespace kelvo::server::web {
namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

std::string without_controls(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (!is_control(static_cast<unsigned char>(c))) kept.push_back(c);
  }
  return kept;
}

// ascii_fallback is the quoted-string form for clients without filename*: printable ASCII but the
// quote and the backslash, and one "_" for each other character (or each byte that is not UTF-8).
std::string ascii_fallback(std::string_view name) {
  std::string fallback;
  fallback.reserve(name.size());
  while (!name.empty()) {
    const std::size_t length = utf8_sequence_length(name);
    const bool plain = length == 1 && name[0] != '"' && name[0] != '\\';
    fallback.push_back(plain ? name[0] : '_');
    name.remove_prefix(length == 0 ? 1 : length);
  }
  return fallback;
}

}  // namespace

std::string attachment(std::string_view file_name) {
  std::string name = without_controls(file_name);
  if (name.empty()) name = "download";
  return "attachment; filename=\"" + ascii_fallback(name) + "\"; filename*=UTF-8''" + percent_encode(name, false);
}

}  // namespace kelvo::server::web
