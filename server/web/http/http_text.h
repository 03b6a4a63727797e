// The small pieces of HTTP's grammar every parser of the web face shares: optional white space,
// and tokens; names compare without regard to case with equals_ignoring_case (common/ascii_text.h).
//
//   if (equals_ignoring_case(trim_spaces(unit), "bytes")) ...
#pragma once

#include <string_view>

#include "common/ascii_text.h"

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

}  // namespace kelvo::server::web
