// The manual page of a CLI11 program: man(7) source that groff reads without a warning, every
// command with its arguments, and the help texts printed exactly as written, whatever they hold.
#include "common/command_docs/manual_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/command_docs/roff_pages.h"

namespace kelvo::command_docs {
namespace {

using kelvo::testing::groff_warnings;
using kelvo::testing::rendered;
using kelvo::testing::whatis;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Texts that roff would otherwise read as requests, escapes or hyphens, or not read at all.
const std::vector<std::string> AWKWARD_TEXTS = {
    ".starts with a dot",
    "'starts with a quote",
    "back\\slash \\fB and \"quotes\"",
    "options --page-size and -r",
    "naïve ✓",
    "a [bracket] and 50% off",
};

// Tool is a program whose help texts are the awkward ones, with a command two levels deep.
struct Tool {
  CLI::App app{AWKWARD_TEXTS[0]};
  std::string text;
  bool flag = false;

  Tool() {
    app.add_flag("--verbose", flag, AWKWARD_TEXTS[0]);
    app.add_option("--path", text, AWKWARD_TEXTS[1])->required();
    auto* run = app.add_subcommand("run-it", AWKWARD_TEXTS[2]);
    run->add_option("target", text, AWKWARD_TEXTS[3])->required();
    run->add_option("-n,--count", text, AWKWARD_TEXTS[4]);
    run->add_subcommand("deeper", AWKWARD_TEXTS[5])->add_flag("--off", flag, "let go");
  }
};

Manual full_manual() {
  Manual manual;
  manual.program = "tool";
  manual.summary = "does things";
  manual.description = {"First paragraph.", ".Second paragraph, with a dot."};
  manual.files = {{"~/.tool", "its settings"}};
  manual.environment = {{"TOOL_HOME", "another home"}};
  manual.exit_status = {{"0", "success"}, {"1", "failure"}};
  manual.examples = {{"Run it:", "tool --path x run-it y\n.tool deeper"}};
  manual.see_also = {"kelvo(1)", "groff(7)"};
  return manual;
}

TEST(ManualPage, GroffReadsItWithoutAWarningAndPrintsEveryTextAsWritten) {
  Tool tool;
  const std::string page = manual_page(tool.app, full_manual());
  EXPECT_EQ(groff_warnings(page), "");
  const std::string text = rendered(page);
  for (const std::string& awkward : AWKWARD_TEXTS) EXPECT_THAT(text, HasSubstr(awkward));
  EXPECT_THAT(text, HasSubstr(".Second paragraph, with a dot."));
  EXPECT_THAT(text, HasSubstr(".tool deeper"));
  EXPECT_EQ(whatis(page), "tool - does things");
}

TEST(ManualPage, ShowsEveryCommandWithItsUsageArgumentsAndOptions) {
  Tool tool;
  const std::string text = rendered(manual_page(tool.app, full_manual()));
  EXPECT_THAT(text, HasSubstr("tool [OPTIONS] [SUBCOMMAND]"));
  EXPECT_THAT(text, HasSubstr("tool run-it [OPTIONS] target [SUBCOMMAND]"));
  EXPECT_THAT(text, HasSubstr("tool run-it deeper [OPTIONS]"));
  // What --help shows after the names: the type and REQUIRED.
  EXPECT_THAT(text, HasSubstr("--path TEXT REQUIRED"));
  EXPECT_THAT(text, HasSubstr("target TEXT REQUIRED"));
  EXPECT_THAT(text, HasSubstr("-n, --count TEXT"));
  EXPECT_THAT(text, HasSubstr("--off"));
  // A command's own help flag is left out; the program's is listed with its options.
  EXPECT_EQ(text.find("-h, --help"), text.rfind("-h, --help"));
}

TEST(ManualPage, HasTheSectionsInTheirOrderAndOnlyThoseWithContent) {
  Tool tool;
  const std::string full = rendered(manual_page(tool.app, full_manual()));
  std::size_t at = 0;
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "FILES", "ENVIRONMENT",
                              "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
    const auto found = full.find("\n" + std::string(heading) + "\n", at);
    EXPECT_NE(found, std::string::npos) << heading;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_THAT(full, HasSubstr("kelvo(1), groff(7)"));

  CLI::App plain{"plain"};
  Manual bare;
  bare.program = "plain";
  bare.summary = "nothing more";
  const std::string page = manual_page(plain, bare);
  EXPECT_EQ(groff_warnings(page), "");
  const std::string text = rendered(page);
  for (const char* heading : {"DESCRIPTION", "COMMANDS", "FILES", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "SEE ALSO"})
    EXPECT_THAT(text, Not(HasSubstr("\n" + std::string(heading) + "\n"))) << heading;
  EXPECT_THAT(text, HasSubstr("\nOPTIONS\n"));
}

TEST(ManualPage, CarriesTheProgramSectionAndVersionButNoDate) {
  Tool tool;
  Manual manual = full_manual();
  manual.section = 8;
  const std::string page = manual_page(tool.app, manual);
  EXPECT_THAT(page, HasSubstr("\n.TH \"TOOL\" 8 \"\" \"tool " KELVO_VERSION "\" \"System Administration\"\n"));
  EXPECT_THAT(page, StartsWith(".\\\" "));
  EXPECT_EQ(page, manual_page(tool.app, manual));
}

}  // namespace
}  // namespace kelvo::command_docs
