// Names shown on a terminal: every control character and every byte that is not UTF-8 becomes
// visible text; everything else is kept.
#include "cli/terminal_text.h"

#include <gtest/gtest.h>

namespace kelvo::cli {
namespace {

TEST(EscapeControls, ShowsControlsAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string text, shown;
  };
  const Case cases[] = {
      {"plain", "admin/notes.txt", "admin/notes.txt"},
      {"accents and emoji kept", "admin/è ő ł ț 🌩.txt", "admin/è ő ł ț 🌩.txt"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"escape sequence", "red\x1b[31mtext", "red\\x1B[31mtext"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
      {"C1 control (CSI)",
       "a\xc2\x9b"
       "31m",
       "a\\u009B31m"},
      {"a lone C1 byte is not UTF-8",
       "a\x9b"
       "31m",
       "a\\x9B31m"},
      {"truncated sequence", "a\xe2\x82", "a\\xE2\\x82"},
      {"overlong slash", "a\xc0\xaf", "a\\xC0\\xAF"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"backslash doubled", "a\\x1B", "a\\\\x1B"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.text), c.shown) << c.name;
}

}  // namespace
}  // namespace kelvo::cli
