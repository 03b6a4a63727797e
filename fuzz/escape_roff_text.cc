// Fuzzes the text the manual pages are made of: whatever the bytes, the roff holds printable
// ASCII only, no line of it is a request but the breaks it writes itself, every backslash starts
// one of the escapes it means, and a line of valid UTF-8 without controls reads back as written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/command_docs/roff.h"
#include "fuzz/fuzz_fields.h"

namespace {

using kelvo::fuzz::check;

// utf8_length is the length of the valid UTF-8 sequence at text[at], or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // Any byte below 0x80 counts as a one-byte sequence, controls included.
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  char32_t low = 0;
  // 0xC0, 0xC1 and 0xF5 and above get no length and are refused; low is the smallest value each
  // length may carry.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, low = 0x80;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = 0x800;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = 0x10000;
  if (length == 0 || at + length > text.size()) return 0;
  // Keeps the lead's payload bits: for 0xE2 and length 3, the mask is 0x0F and the result is 2.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values past
  // 0x10FFFF.
  const bool valid = value >= low && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
  return valid ? length : 0;
}

bool plain_utf8_line(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_length(text, at);
    // Control bytes below 0x20, newline among them, and DEL make the line not plain.
    if (length == 0 || (length == 1 && (static_cast<unsigned char>(text[at]) < 0x20 || text[at] == 0x7F))) return false;
    at += length;
  }
  return true;
}

// Encodes without checking; read_back only passes values from 0x80 to 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// read_back reads one line of roff as it prints; every escape must be one roff_text writes.
std::string read_back(std::string_view roff) {
  std::string out;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] != '\\') {
      out += roff[i];
      continue;
    }
    // A backslash may not end the line.
    check(i + 1 < roff.size());
    const char kind = roff[++i];
    // These escapes print nothing.
    if (kind == '&' || kind == '%') continue;
    if (kind == '-') {
      out += '-';
    } else if (kind == '(') {
      const std::string_view name = roff.substr(i + 1, 2);
      check(name == "rs" || name == "dq");
      out += name == "rs" ? '\\' : '"';
      i += 2;
    } else {
      // The only other escape is \[u…] with 4 to 6 uppercase hex digits; close - i - 2 counts
      // them. For "\[u00E9]", i is at '[', the digits are "00E9", and the value 0xE9 appends C3
      // A9.
      check(kind == '[' && roff.substr(i + 1, 1) == "u");
      const std::size_t close = roff.find(']', i);
      check(close != std::string_view::npos && close - i - 2 >= 4 && close - i - 2 <= 6);
      char32_t value = 0;
      for (char digit : roff.substr(i + 2, close - i - 2)) {
        check((digit >= '0' && digit <= '9') || (digit >= 'A' && digit <= 'F'));
        value = value * 16 + static_cast<char32_t>(digit <= '9' ? digit - '0' : digit - 'A' + 10);
      }
      check(value >= 0x80 && value <= 0x10FFFF);
      append_utf8(out, value);
      // The loop's increment then steps past ']'.
      i = close;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string roff = kelvo::command_docs::roff_text(text);
  std::size_t start = 0;
  // Using <= also checks the text after the last newline, or the single line of a roff without
  // one.
  while (start <= roff.size()) {
    const std::size_t end = std::min(roff.find('\n', start), roff.size());
    const std::string_view line = std::string_view(roff).substr(start, end - start);
    for (char c : line) check(c >= 0x20 && c < 0x7F);
    // ".br" and ".sp" are the only request lines allowed.
    if (line != ".br" && line != ".sp") {
      // A line starting with '.' or '\'' would be read as a request.
      check(line.empty() || (line.front() != '.' && line.front() != '\''));
      const std::string printed = read_back(line);
      if (text.find('\n') == std::string_view::npos && plain_utf8_line(text)) check(printed == text);
    }
    start = end + 1;
  }

  // The argument must be one quoted roff argument with no quote or newline inside.
  const std::string argument = kelvo::command_docs::roff_argument(text);
  check(argument.size() >= 2 && argument.front() == '"' && argument.back() == '"');
  const std::string_view inside = std::string_view(argument).substr(1, argument.size() - 2);
  check(inside.find('"') == std::string_view::npos && inside.find('\n') == std::string_view::npos);
  const std::string printed = read_back(inside);
  // plain_utf8_line already refuses newlines, so any plain input must come back whole.
  if (plain_utf8_line(text)) check(printed == text);
  return 0;
}
