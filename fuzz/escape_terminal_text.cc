// Fuzzes how a name from the server is shown on a terminal: whatever the bytes, the text shown
// holds no C0 or C1 control and no DEL, and reading its escapes back gives the name again, so two
// names never look alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/terminal_text.h"
#include "fuzz/fuzz_fields.h"

namespace {

using kelvo::cli::escape_controls;
using kelvo::fuzz::check;

unsigned hex_value(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) {
    check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  return value;
}

// unescaped reads the escapes of `shown` back into the bytes they stand for.
std::string unescaped(std::string_view shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
      continue;
    }
    check(i + 1 < shown.size());
    const char kind = shown[++i];
    if (kind == '\\') {
      out += '\\';
    } else if (kind == 't' || kind == 'n' || kind == 'r') {
      out += kind == 't' ? '\t' : kind == 'n' ? '\n' : '\r';
    } else if (kind == 'x') {
      check(i + 2 < shown.size());
      out += static_cast<char>(hex_value(shown.substr(i + 1, 2)));
      i += 2;
    } else {
      check(kind == 'u' && i + 4 < shown.size());
      const unsigned code = hex_value(shown.substr(i + 1, 4));  // a C1 control: two bytes in UTF-8
      check(code >= 0x80 && code <= 0x9F);
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
      i += 4;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = escape_controls(text);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(shown[i]);
    check(byte >= 0x20 && byte != 0x7F);
    if (byte == 0xC2 && i + 1 < shown.size()) check(static_cast<std::uint8_t>(shown[i + 1]) > 0x9F);
  }
  check(unescaped(shown) == text);
  return 0;
}
