// The small pieces of HTTP's grammar every parser of the web face shares: optional white space,
// tokens, and names that compare without regard to case.
//
//   if (equals_ignoring_case(trim_spaces(unit), "bytes")) ...
#pragma once

#include <string_view>

namespace kelvo::server::web {

// is_space: the white space HTTP allows around values (OWS): space and tab.
inline bool is_space(char c) { return c == ' ' || c == '\t'; }

// trim_spaces drops OWS at both ends.
inline std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// is_token_char (RFC 9110 §5.6.2): the bytes a token may hold.
inline bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// equals_ignoring_case compares ASCII without regard to case (header names, units, media types).
inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace kelvo::server::web
