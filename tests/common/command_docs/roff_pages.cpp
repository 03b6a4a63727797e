/*
 * Renders and checks man pages with groff, man and lexgrog. Each public function writes the page
 * to a scratch file that ScratchPage deletes when the function returns, runs one tool on it
 * through run_process, and returns a string the tests can compare: the rendered text, the tool's
 * warnings, or the whatis line. man and lexgrog run in the C.UTF-8 locale set by in_c_utf8.
 */
#include "tests/common/command_docs/roff_pages.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "tests/cli/kelvo_process.h"

namespace kelvo::testing {
namespace {

// ScratchPage holds the page in a file of its own for as long as it lives.
class ScratchPage {
 public:
  explicit ScratchPage(const std::string& page) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-page-XXXXXX.1").string();
    // mkstemps keeps the last 2 characters, ".1", as a suffix, so the tools see a section-1 page
    // name; the descriptor is only closed, because spit writes the file again by its path.
    const int fd = ::mkstemps(pattern.data(), 2);
    EXPECT_GE(fd, 0) << "cannot make a scratch file";
    if (fd >= 0) ::close(fd);
    path_ = pattern;
    spit(path_, page);
  }
  ~ScratchPage() { std::filesystem::remove(path_); }
  ScratchPage(const ScratchPage&) = delete;
  ScratchPage& operator=(const ScratchPage&) = delete;

  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// in_c_utf8 runs a tool as lintian does: in the C.UTF-8 locale, 120 columns wide.
ProcessOptions in_c_utf8() {
  ProcessOptions options;
  options.env = {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "120"}};
  return options;
}

}  // namespace

std::string rendered(const std::string& page) {
  ScratchPage file(page);
  // -P-cbou tells grotty to drop SGR escapes, bold, overstrike and underline, leaving plain text
  // for substring checks; -rLL=250n sets a long line length so help texts stay on one line.
  const Finished run = run_process({"/usr/bin/groff", "-man", "-Tutf8", "-P-cbou", "-rLL=250n", file.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

std::string groff_warnings(const std::string& page) {
  ScratchPage file(page);
  // -ww turns on every warning and -z discards the formatted output, so only the warnings on
  // stderr remain; a nonzero status is appended so a failed run never reads as an empty string.
  const Finished run = run_process({"/usr/bin/groff", "-man", "-ww", "-z", file.path()});
  return run.err + (run.status == 0 ? "" : "(groff ended with status " + std::to_string(run.status) + ")");
}

std::string man_warnings(const std::string& page) {
  ScratchPage file(page);
  const Finished run =
      run_process({"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", file.path()}, in_c_utf8());
  return run.err + (run.status == 0 ? "" : "(man ended with status " + std::to_string(run.status) + ")");
}

std::string whatis(const std::string& page) {
  ScratchPage file(page);
  const Finished run = run_process({"/usr/bin/lexgrog", file.path()}, in_c_utf8());
  // lexgrog prints the name line between double quotes; the text between the first and last quote
  // is returned, or "" when lexgrog failed or printed no quoted pair.
  const auto open = run.out.find('"');
  const auto close = run.out.rfind('"');
  if (run.status != 0 || open == std::string::npos || close <= open) return "";
  return run.out.substr(open + 1, close - open - 1);
}

}  // namespace kelvo::testing
