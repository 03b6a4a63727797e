// The bash completion script of a CLI11 program, from its own command-line definitions: at each
// depth it completes the subcommands, the options valid there (with the parents' options the
// command falls through to), the values of options that name their choices, and files or folders
// for the arguments the program names as paths.
//
//   std::cout << bash_completion(app, "kelvo", {{"--photo", ValueKind::file}});
//
// The script is for bash-completion's loader (/usr/share/bash-completion/completions/PROGRAM):
// it uses that package's _init_completion and _filedir, and has no "#!" line.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "common/command_docs/command_tree.h"

namespace kelvo::command_docs {

// bash_completion writes the script that completes `program`'s command line with `complete -F`.
std::string bash_completion(const CLI::App& app, const std::string& program, const std::vector<PathArgument>& paths);

}  // namespace kelvo::command_docs
