/*
 * Helpers for writing shell scripts: quoting, function names and joining words.
 */
#include "common/command_docs/shell_words.h"

#include <cctype>

namespace kelvo::command_docs {

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  // Each quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string function_name(std::string_view program) {
  std::string name = "_";
  for (unsigned char c : program) name += std::isalnum(c) ? static_cast<char>(c) : '_';
  return name;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const std::string& word : words) {
    // Empty words leave out empty, so {"", "a"} joins to "a" with no separator.
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

}  // namespace kelvo::command_docs
