// Text into roff source: each character that roff would read as a request, an escape or a
// hyphen is written so that it prints as written.
#include "common/command_docs/roff.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::command_docs {
namespace {

// One row of a table test: name labels a failing row, text is the input, and roff is the exact
// source expected for it.
struct Case {
  const char* name;
  std::string text;
  std::string roff;
};

// The table pins the escaping rules. A dot or quote is guarded by \& only at the start of a line.
// A backslash becomes \(rs. Dashes of an option become \- after a \% that stops hyphenation, while
// inner hyphens of ordinary words stay. Blank lines at the ends are dropped, and one inside
// becomes .sp.
TEST(RoffText, WritesEveryTextSoThatItPrintsAsWritten) {
  const Case cases[] = {
      {"plain", "plain words", "plain words"},
      {"leading dot", ".leading dot", "\\&.leading dot"},
      {"leading quote", "'leading quote", "\\&'leading quote"},
      {"dot and quote inside", "mid. dot and it's", "mid. dot and it's"},
      {"backslash", "back\\slash", "back\\(rsslash"},
      {"font escape", "\\fBnot bold", "\\(rsfBnot bold"},
      {"option dashes", "--page-size, -r and -1", "\\%\\-\\-page\\-size, \\%\\-r and \\%\\-1"},
      {"hyphens stay", "e-mail, 1-64", "\\%e-mail, \\%1-64"},
      {"dashes after a bracket", "(--off: no)", "\\%(\\-\\-off: no)"},
      {"beyond ASCII", "naïve ✓ 😀", "na\\[u00EF]ve \\[u2713] \\[u1F600]"},
      {"not UTF-8", "bad \xff and \xc0\xaf", "bad \\[uFFFD] and \\[uFFFD]\\[uFFFD]"},
      {"cut sequence", "end \xe2\x9c", "end \\[uFFFD]\\[uFFFD]"},
      {"controls", "tab\there\x01", "tab here "},
      {"line break", "two\nlines", "two\n.br\nlines"},
      {"blank line, then a dot", "one\n\n.two", "one\n.sp\n\\&.two"},
      {"blank lines around", "\n\nonly\n\n", "only"},
      {"empty", "", ""},
  };
  // Each mismatch is reported with its case name, so one run shows every failing row.
  for (const Case& c : cases) EXPECT_EQ(roff_text(c.text), c.roff) << c.name;
}

// roff_argument wraps the text in one pair of double quotes, writes inner quotes as \(dq and line
// breaks as spaces, so the result always stays one argument, even when empty.
TEST(RoffArgument, IsOneQuotedArgument) {
  const Case cases[] = {
      {"plain", "trash restore", "\"trash restore\""},
      {"quotes", "say \"hi\"", "\"say \\(dqhi\\(dq\""},
      {"line breaks", "two\nlines", "\"two lines\""},
      {"leading dot", ".x", "\"\\&.x\""},
      {"empty", "", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(roff_argument(c.text), c.roff) << c.name;
}

// roff_name is roff_word set in bold between \fB and \fR. A name without a dash gets no \% prefix.
TEST(RoffName, WritesEveryDashAsTyped) {
  EXPECT_EQ(roff_word("kelvo-drive-fs"), "\\%kelvo\\-drive\\-fs");
  EXPECT_EQ(roff_name("--page-size"), "\\fB\\%\\-\\-page\\-size\\fR");
  EXPECT_EQ(roff_name("kelvo"), "\\fBkelvo\\fR");
}

}  // namespace
}  // namespace kelvo::command_docs
