// The --generate option of a program: `PROGRAM --generate man` prints its manual page, `--generate
// complete-bash` and `--generate complete-zsh` its completion scripts, all made from the very
// definitions --help shows, and the program ends with status 0 whatever else its command line
// lacks (CLI11 runs the options' callbacks before it checks required options and subcommands).
//
//   CLI::App app{"Kelvo reference server"};
//   ...                                          // the options and subcommands
//   add_generate_option(app, program_docs());    // the program's prose and path arguments
//   CLI11_PARSE(app, argc, argv);                // --generate ends here, through CLI::Success
#pragma once

#include <CLI/CLI.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_docs/command_tree.h"
#include "common/command_docs/manual_page.h"

namespace kelvo::command_docs {

// ProgramDocs is what a program supplies besides its command-line definitions: the prose of its
// manual page (with its name) and the arguments whose values are local paths.
struct ProgramDocs {
  Manual manual;
  std::vector<PathArgument> paths;
};

// GENERATE_KINDS are the kinds --generate takes.
inline const std::vector<std::string> GENERATE_KINDS = {"man", "complete-bash", "complete-zsh"};

// generate writes the manual page or completion script `kind` names, or says the kind is unknown.
std::expected<std::string, std::string> generate(const CLI::App& app, const ProgramDocs& docs, std::string_view kind);

// add_generate_option adds --generate KIND to `app`, which must outlive its parse. Once parsed, it
// writes what `generate` makes on standard output and throws CLI::Success, which the program's
// app.exit(e) turns into status 0 without printing anything more.
CLI::Option* add_generate_option(CLI::App& app, ProgramDocs docs);

}  // namespace kelvo::command_docs
