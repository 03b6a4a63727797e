// The manual pages and completions of kelvo, kelvo-server and kelvo-drive-fs, as the programs
// write them (--generate): every command, positional and long option their --help shows is in the
// page, groff, man and lexgrog read the pages without a word, --generate needs nothing else on the
// command line, and bash and zsh complete the programs' command lines from the scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/kelvo_process.h"
#include "tests/common/command_docs/roff_pages.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct Program {
  std::string name;
  std::string path;
};

const Program KELVO{"kelvo", KELVO_CLI_BINARY};
const Program SERVER{"kelvo-server", KELVO_SERVER_PROGRAM};
const Program DRIVE_FS{"kelvo-drive-fs", KELVO_DRIVE_FS_PROGRAM};
const Program PROGRAMS[] = {KELVO, SERVER, DRIVE_FS};

Finished run(const Program& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.path);
  return run_process(args);
}

std::string generated(const Program& program, const std::string& kind) {
  const Finished made = run(program, {"--generate", kind});
  EXPECT_EQ(made.status, 0) << program.name << " --generate " << kind << ": " << made.err;
  return made.out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Help is what --help of one command lists: its positionals, the long options of its Options
// section (with those their texts name) and its subcommands.
struct Help {
  std::vector<std::string> positionals, long_options, subcommands;
};

Help read_help(const std::string& text) {
  static const std::regex LONG_OPTION(R"(--[A-Za-z0-9][A-Za-z0-9-]*)");
  Help help;
  std::string section;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      section.clear();
    } else if (line.front() != ' ' && line.back() == ':') {
      section = line;
    } else if (section == "Options:") {
      for (std::sregex_iterator it(line.begin(), line.end(), LONG_OPTION), end; it != end; ++it)
        help.long_options.push_back(it->str());
    } else if (line.starts_with("  ") && line[2] != ' ') {
      const std::string first = line.substr(2, line.find(' ', 2) - 2);
      if (section == "Positionals:") help.positionals.push_back(first);
      if (section == "Subcommands:") help.subcommands.push_back(first);
    }
  }
  return help;
}

bool is_heading(const std::string& line) {
  return !line.empty() && (line.front() != ' ' || (line.starts_with("   ") && line[3] != ' '));
}

// command_part is the part of the rendered page about one command: from its synopsis line to the
// next heading; the program's own is its OPTIONS section. Empty when the page has none.
std::string command_part(const std::string& page, const std::string& program, const std::vector<std::string>& words) {
  const std::string synopsis = joined({program, joined(words)});
  std::istringstream lines(page);
  std::string part;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    const auto text = line.find_first_not_of(' ');
    const bool start = words.empty() ? line == "OPTIONS"
                                     : text != std::string::npos &&
                                           line.compare(text, synopsis.size() + 10, synopsis + " [OPTIONS]") == 0;
    if (start) {
      inside = true;
    } else if (inside && is_heading(line)) {
      break;
    }
    if (inside) part += line + "\n";
  }
  return part;
}

// synopsis_lines counts the page's lines that show a command's usage: "kelvo trash ls [OPTIONS]".
std::size_t synopsis_lines(const std::string& page, const std::string& program) {
  std::size_t count = 0;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    const auto text = line.find_first_not_of(' ');
    if (text != std::string::npos && line.compare(text, program.size() + 1, program + " ") == 0 &&
        line.find(" [OPTIONS]") != std::string::npos)
      ++count;
  }
  return count;
}

TEST(ProgramDocs, ManualPagesShowEveryCommandAndOptionThatHelpShows) {
  for (const Program& program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    const std::string page = rendered(generated(program, "man"));
    std::vector<std::vector<std::string>> waiting = {{}};
    std::size_t commands = 0;
    while (!waiting.empty()) {
      const std::vector<std::string> words = waiting.back();
      waiting.pop_back();
      ++commands;
      std::vector<std::string> args = words;
      args.push_back("--help");
      const Finished shown = run(program, args);
      ASSERT_EQ(shown.status, 0) << joined(args) << ": " << shown.err;
      const Help help = read_help(shown.out);
      const std::string part = command_part(page, program.name, words);
      ASSERT_FALSE(part.empty()) << "no part for \"" << joined(words) << "\"";
      for (const std::string& option : help.long_options) {
        if (option == "--help") continue;  // every command's; the page lists the program's
        EXPECT_THAT(part, HasSubstr(option)) << joined(words);
      }
      for (const std::string& positional : help.positionals) EXPECT_THAT(part, HasSubstr(positional)) << joined(words);
      for (const std::string& subcommand : help.subcommands) {
        std::vector<std::string> deeper = words;
        deeper.push_back(subcommand);
        waiting.push_back(deeper);
      }
    }
    EXPECT_THAT(page, HasSubstr("--help"));
    // And no command the program does not have: one usage line each.
    EXPECT_EQ(synopsis_lines(page, program.name), commands);
  }
}

TEST(ProgramDocs, KelvoHasItsNestedCommandsInItsPage) {
  const std::string page = rendered(generated(KELVO, "man"));
  for (const char* synopsis : {"kelvo trash restore [OPTIONS] keys...", "kelvo versions restore [OPTIONS] key id",
                               "kelvo admin set-admin [OPTIONS] name admin"})
    EXPECT_THAT(page, HasSubstr(synopsis));
}

TEST(ProgramDocs, PagesReadCleanlyInGroffManAndLexgrog) {
  struct Page {
    std::string name;
    std::string source;
    std::string whatis;
  };
  const Page pages[] = {
      {"kelvo", generated(KELVO, "man"), "kelvo - command-line client of the Kelvo drive"},
      {"kelvo-server", generated(SERVER, "man"), "kelvo-server - reference server of the Kelvo drive"},
      {"kelvo-drive-fs", generated(DRIVE_FS, "man"),
       "kelvo-drive-fs - the Kelvo drive's files at ~/KelvoDrive, fetched on demand"},
      {"kelvo-drive", slurp(KELVO_DRIVE_PAGE), "kelvo-drive - the Kelvo Drive desktop application"},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    EXPECT_EQ(groff_warnings(page.source), "");
    EXPECT_EQ(man_warnings(page.source), "");
    EXPECT_EQ(whatis(page.source), page.whatis);
  }
  for (const Program& program : PROGRAMS)
    EXPECT_THAT(generated(program, "man"), HasSubstr(" \"" + program.name + " " KELVO_VERSION "\" "));
}

TEST(ProgramDocs, GenerateNeedsNothingElseOnTheCommandLine) {
  struct Case {
    const Program& program;
    std::vector<std::string> args;
    int status;
    std::string out_starts, err_has;
  };
  const Case cases[] = {
      // No subcommand, none of the required options: --generate runs before they are checked.
      {SERVER, {"--generate", "man"}, 0, ".\\\" The manual page of kelvo-server", ""},
      {KELVO, {"--generate", "complete-bash"}, 0, "# Completion of kelvo's commands", ""},
      {DRIVE_FS, {"--generate", "complete-zsh"}, 0, "#compdef kelvo-drive-fs\n", ""},
      // kelvo's globals fall through: after a command too.
      {KELVO, {"trash", "--generate", "complete-zsh"}, 0, "#compdef kelvo\n", ""},
      {KELVO, {"--generate", "pdf"}, 1, "", "kelvo: --generate: pdf not in {man,complete-bash,complete-zsh}"},
      {SERVER, {"--generate", "pdf"}, 105, "", "--generate: pdf not in {man,complete-bash,complete-zsh}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.name + " " + joined(c.args));
    const Finished done = run(c.program, c.args);
    EXPECT_EQ(done.status, c.status);
    EXPECT_THAT(done.out, StartsWith(c.out_starts));
    if (c.err_has.empty())
      EXPECT_EQ(done.err, "");
    else
      EXPECT_THAT(done.err, HasSubstr(c.err_has));
  }
  // kelvo-server's commands do not take the program's options.
  EXPECT_NE(run(SERVER, {"serve", "--generate", "man"}).status, 0);
  for (const Program& program : PROGRAMS)
    EXPECT_THAT(run(program, {"--help"}).out, HasSubstr("--generate TEXT:{man,complete-bash,complete-zsh}"));
}

// Completions runs the completion scripts in a scratch folder holding "folder/" and "key.pem".
class Completions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvo-completion-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "work" / "folder");
    spit(dir_ / "work" / "key.pem", "");
    fs::create_directories(dir_ / "zsh");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // bash_script writes the program's bash completion and returns its path.
  fs::path bash_script(const Program& program) {
    const fs::path path = dir_ / program.name;
    if (!fs::exists(path)) spit(path, generated(program, "complete-bash"));
    return path;
  }

  // bash_offers completes the last of `words` (the program's name first) as bash with
  // bash-completion would: the function the script registered with `complete -F`, its COMPREPLY.
  std::set<std::string> bash_offers(const Program& program, const std::vector<std::string>& words) {
    static const char* COMPLETE = R"(
      cd "$1" && shift
      source /usr/share/bash-completion/bash_completion
      source "$1" && shift
      COMP_WORDS=("$@")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMP_LINE="${COMP_WORDS[*]}"
      COMP_POINT=${#COMP_LINE}
      registered=$(complete -p "${COMP_WORDS[0]}") || exit 3
      function=${registered#*-F }
      function=${function%% *}
      "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      printf '%s\n' "${COMPREPLY[@]}")";
    std::vector<std::string> argv = {
        "/usr/bin/bash", "-c", COMPLETE, "bash", (dir_ / "work").string(), bash_script(program).string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return offers(run_process(argv));
  }

  // zsh_offers completes `line` in an interactive zsh with the programs' zsh completions.
  std::set<std::string> zsh_offers(const std::string& line) {
    for (const Program& program : {KELVO, SERVER}) {
      const fs::path path = dir_ / "zsh" / ("_" + program.name);
      if (!fs::exists(path)) spit(path, generated(program, "complete-zsh"));
    }
    return offers(run_process({"/usr/bin/zsh", "-f", KELVO_ZSH_COMPLETE, (dir_ / "zsh").string(), line}));
  }

  static std::set<std::string> offers(const Finished& done) {
    EXPECT_EQ(done.status, 0) << done.err;
    std::set<std::string> words;
    std::istringstream lines(done.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) words.insert(line);
    return words;
  }

  fs::path dir_;
};

using Offers = std::set<std::string>;

TEST_F(Completions, BashCompletesCommandsOptionsAndPaths) {
  struct Case {
    const Program& program;
    std::vector<std::string> words;
    Offers offers;
  };
  const Case cases[] = {
      {KELVO, {"kelvo", "tr"}, {"trash"}},
      {KELVO, {"kelvo", "trash", ""}, {"ls", "purge", "restore"}},
      {SERVER, {"kelvo-server", "serve", "--tra"}, {"--trash-days"}},
      // The globals, after a command; a global's value is not a command.
      {KELVO, {"kelvo", "trash", "ls", "--js"}, {"--json"}},
      {KELVO, {"kelvo", "--server", "localhost", "trash", "re"}, {"restore"}},
      {KELVO, {"kelvo", "--generate", ""}, {"man", "complete-bash", "complete-zsh"}},
      // --admin is a flag of useradd but takes a name in init.
      {SERVER, {"kelvo-server", "useradd", "--admin", "--na"}, {"--name"}},
      {SERVER, {"kelvo-server", "init", "--admin", ""}, {}},
      // kelvo-server's commands do not fall through to the program's options.
      {SERVER, {"kelvo-server", "serve", "--gen"}, {}},
      {SERVER, {"kelvo-server", "serve", "--data", ""}, {"folder"}},
      {SERVER, {"kelvo-server", "serve", "--cert=k"}, {"key.pem"}},
      {KELVO, {"kelvo", "put", ""}, {"folder", "key.pem"}},
      {KELVO, {"kelvo", "drive", "mount", ""}, {"folder"}},
      {KELVO, {"kelvo", "versions", ""}, {"restore"}},
  };
  for (const Case& c : cases) EXPECT_EQ(bash_offers(c.program, c.words), c.offers) << joined(c.words);
}

TEST_F(Completions, ZshReadsTheScriptsAndCompletesNestedCommands) {
  for (const Program& program : PROGRAMS) {
    const fs::path path = dir_ / ("_" + program.name);
    spit(path, generated(program, "complete-zsh"));
    const Finished checked = run_process({"/usr/bin/zsh", "-n", path.string()});
    EXPECT_EQ(checked.status, 0) << program.name << ": " << checked.err;
    EXPECT_EQ(checked.err, "");
  }
  struct Case {
    std::string line;
    Offers offers;
  };
  const Case cases[] = {
      {"kelvo tr", {"trash"}},
      {"kelvo trash ", {"ls", "purge", "restore"}},
      {"kelvo-server ", {"adopt-photo-key", "dev-cert", "init", "scrub", "serve", "useradd"}},
      {"kelvo-server serve --tra", {"--trash-days"}},
      {"kelvo trash ls --js", {"--json"}},
      {"kelvo --generate ", {"man", "complete-bash", "complete-zsh"}},
      {"kelvo-server useradd --admin --na", {"--name"}},
  };
  for (const Case& c : cases) EXPECT_EQ(zsh_offers(c.line), c.offers) << c.line;
}

}  // namespace
}  // namespace kelvo::testing
