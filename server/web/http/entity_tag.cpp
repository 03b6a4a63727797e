#include "server/web/http/entity_tag.h"

#include <optional>

#include "server/web/http/http_text.h"

namespace kelvo::server::web {
namespace {

std::string_view trim(std::string_view text) { return trim_spaces(text); }

// etagc: any visible byte but '"', and the bytes above 0x7F (obs-text).
bool is_etag_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x21 || (byte >= 0x23 && byte <= 0x7E) || byte >= 0x80;
}

std::string_view without_weak_prefix(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// is_opaque_tag: a quoted string of etagc bytes, e.g. "ab12-3".
bool is_opaque_tag(std::string_view tag) {
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (const char c : tag.substr(1, tag.size() - 2)) {
    if (!is_etag_char(c)) return false;
  }
  return true;
}

bool is_entity_tag(std::string_view tag) { return is_opaque_tag(without_weak_prefix(tag)); }

// next_tag takes the entity tag at the start of `list` (a quoted tag may hold commas), or nothing
// when the text there is not one.
std::optional<std::string_view> next_tag(std::string_view& list) {
  const std::size_t open = list.starts_with("W/") ? 2 : 0;
  if (list.size() <= open || list[open] != '"') return std::nullopt;
  const std::size_t close = list.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = list.substr(0, close + 1);
  list.remove_prefix(close + 1);
  if (!is_entity_tag(tag)) return std::nullopt;
  return tag;
}

// lists_weakly reads a comma-separated list of entity tags; nothing when one of them is malformed,
// so that a garbled header never passes for a match. Empty elements (", ,") count for nothing.
std::optional<bool> lists_weakly(std::string_view list, std::string_view opaque) {
  bool found = false;
  while (true) {
    while (!list.empty() && (is_space(list.front()) || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return found;
    auto tag = next_tag(list);
    if (!tag) return std::nullopt;
    found = found || without_weak_prefix(*tag) == opaque;
    while (!list.empty() && is_space(list.front())) list.remove_prefix(1);
    if (!list.empty() && list.front() != ',') return std::nullopt;
  }
}

}  // namespace

bool none_match(std::string_view header, std::string_view etag) {
  header = trim(header);
  if (header == "*") return true;
  const std::string_view opaque = without_weak_prefix(etag);
  if (!is_opaque_tag(opaque)) return false;
  return lists_weakly(header, opaque).value_or(false);
}

bool range_applies(std::string_view if_range, std::string_view etag) {
  if_range = trim(if_range);
  if (if_range.empty()) return true;
  return if_range == etag && is_opaque_tag(etag);
}

}  // namespace kelvo::server::web
