// The manual page of a CLI11 program, in roff with the man(7) macros: its options and commands
// from the program's own command-line definitions, with the help texts --help prints, and the
// prose the program supplies around them.
//
//   Manual manual;
//   manual.program = "kelvo";
//   manual.summary = "command-line client of the Kelvo drive";
//   manual.description = {"kelvo lists, uploads and downloads ..."};
//   std::cout << manual_page(app, manual);
//
// Sections: NAME, SYNOPSIS, DESCRIPTION, COMMANDS (every subcommand at every depth, each with its
// synopsis, description, positional arguments and options), OPTIONS (the program's own), then
// those of FILES, ENVIRONMENT, EXIT STATUS, EXAMPLES and SEE ALSO the prose fills. The page
// carries the project's version and no date, so that a build makes the same page every time.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kelvo::command_docs {

// Entry is one item of a list: a file, a variable, an exit status.
struct Entry {
  std::string term;
  std::string text;
};

// Example is a command line (or a few) and what it does.
struct Example {
  std::string text;
  std::string command;
};

// Manual is what the program says about itself besides its options. Texts are plain: no roff.
struct Manual {
  std::string program;                   // its name, as typed: "kelvo-server"
  int section = 1;                       // the manual's section
  std::string summary;                   // NAME: "program \- summary"
  std::vector<std::string> description;  // DESCRIPTION, one paragraph each
  std::vector<Entry> files;
  std::vector<Entry> environment;
  std::vector<Entry> exit_status;
  std::vector<Example> examples;
  std::vector<std::string> see_also;  // "kelvo-server(1)", "fusermount3(1)"
};

// manual_page writes the page of `app` for `manual.program`.
std::string manual_page(const CLI::App& app, const Manual& manual);

}  // namespace kelvo::command_docs
