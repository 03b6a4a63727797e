// ASCII text helpers the parsers of outside input share: case-blind comparison of names (HTTP
// header names, S3's response headers, names in credentials files) and trimming of white space.
//
//   if (equals_ignoring_case(name, "content-length")) ...
//   const std::string_view value = trim_whitespace(line.substr(eq + 1));
#pragma once

#include <string_view>

namespace kelvo {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// equals_ignoring_case compares ASCII without regard to case.
inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// trim_whitespace drops ASCII white space (space, tab, CR, LF, FF, VT) at both ends: for lines of
// text files, whatever their line ends.
inline std::string_view trim_whitespace(std::string_view text) {
  constexpr std::string_view WHITESPACE = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(WHITESPACE) - first + 1);
}

}  // namespace kelvo
