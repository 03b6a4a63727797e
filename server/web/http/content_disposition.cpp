#include "server/web/http/content_disposition.h"

#include <cstddef>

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

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Utf8Lead is what a lead byte allows after it (RFC 3629): the sequence's length and the range of
// its second byte, narrowed to refuse overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
  std::size_t length = 0;  // 0: not a lead byte
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
};

Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {};
}

// utf8_sequence_length is the length of the well-formed UTF-8 character at the start of `text`,
// or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text) {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(text[0]));
  if (lead.length <= 1) return lead.length;
  if (text.size() < lead.length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < lead.second_min || second > lead.second_max) return 0;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  return lead.length;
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
