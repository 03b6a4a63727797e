/*
 * Escapes text for roff source. decode reads UTF-8 one code point at a time, and escape_line
 * rewrites a single line. The public functions split or flatten line breaks before calling
 * escape_line with different dash and word-marking settings.
 */
#include "common/command_docs/roff.h"

#include <cstdio>
#include <vector>

namespace kelvo::command_docs {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// decode reads the UTF-8 sequence at text[at]; a byte that starts no valid sequence reads as U+FFFD.
CodePoint decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  // Leads 0x80 to 0xC1 give length 0, so stray continuation bytes and overlong two-byte leads
  // become U+FFFD one byte at a time.
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {REPLACEMENT, 1};
  // Keeps the payload bits of the lead: "é" is C3 A9, so 0xC3 & 0x1F is 0x03, and the loop gives
  // (0x03 << 6) | 0x29 = 0xE9.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {REPLACEMENT, 1};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms (below the smallest value for their length), values past U+10FFFF and
  // surrogates decode as U+FFFD, consuming only the lead byte.
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {REPLACEMENT, 1};
  return {value, length};
}

bool is_word_character(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// word_has_dash says whether the word that starts at line[at] holds a "-".
bool word_has_dash(std::string_view line, std::size_t at) {
  const auto end = line.find_first_of(" \t", at);
  return line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at).find('-') !=
         std::string_view::npos;
}

// escape_line writes one line of text; `every_dash` writes each "-" as "\-", else only the dashes
// of words that start with one (options, negative numbers); `whole_words` marks each word that
// holds a dash with "\%".
std::string escape_line(std::string_view line, bool every_dash, bool whole_words) {
  std::string out;
  bool in_option = false;
  char32_t previous = ' ';
  for (std::size_t at = 0; at < line.size();) {
    const CodePoint c = decode(line, at);
    const bool word_start = (previous == ' ' || previous == '\t') && c.value != ' ' && c.value != '\t';
    if (out.empty() && (c.value == '.' || c.value == '\'')) out += "\\&";
    if (whole_words && word_start && word_has_dash(line, at))
      out += "\\%";  // never hyphenated, nor broken at its dashes
    at += c.length;
    const char32_t next = at < line.size() ? decode(line, at).value : ' ';
    if (c.value == '-') {
      // A dash begins an option when it opens a word and is followed by a dash or a word
      // character: "--page-size" and "-5" get every dash escaped, while "well-known" keeps a plain
      // hyphen.
      if (!is_word_character(previous) && previous != '-' && (next == '-' || is_word_character(next))) in_option = true;
      out += every_dash || in_option ? "\\-" : "-";
    } else {
      // Any other non-word character ends the option, so a later hyphenated word in the same line
      // is not escaped.
      if (!is_word_character(c.value)) in_option = false;
      if (c.value == '\\') {
        out += "\\(rs";
      } else if (c.value < 0x20 || c.value == 0x7F) {
        out += ' ';
      } else if (c.value < 0x80) {
        out += static_cast<char>(c.value);
      } else {
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\[u%04X]", static_cast<unsigned>(c.value));
        out += escape;
      }
    }
    // Control characters, written as spaces, also count as spaces when finding where the next word
    // starts.
    previous = c.value < 0x20 ? ' ' : c.value;
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    // "a\n" gives {"a", ""}, and an empty text gives one empty line.
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

std::string roff_text(std::string_view text) {
  std::string out;
  bool blank_before = false;
  for (std::string_view line : lines_of(text)) {
    if (line.empty()) {
      // Blank lines before any text are dropped, and a run of blank lines gives one ".sp":
      // "a\n\n\nb" becomes "a\n.sp\nb".
      blank_before = !out.empty();
      continue;
    }
    if (!out.empty()) out += blank_before ? "\n.sp\n" : "\n.br\n";
    out += escape_line(line, false, true);
    blank_before = false;
  }
  return out;
}

std::string roff_argument(std::string_view text) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n') c = ' ';
  std::string out = "\"";
  // Quotes are replaced after escaping, so the "\(rs" written for a backslash is left as it is.
  for (char c : escape_line(flat, false, false)) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  return out + "\"";
}

std::string roff_word(std::string_view word) { return escape_line(word, true, true); }

std::string roff_name(std::string_view name) { return "\\fB" + roff_word(name) + "\\fR"; }

}  // namespace kelvo::command_docs
