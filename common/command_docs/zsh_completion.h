// The zsh completion script of a CLI11 program, from its own command-line definitions: one
// _arguments call per command (its options, with the parents' options it falls through
// to, and its positional arguments), and _describe for the subcommands at each depth.
//
//   std::cout << zsh_completion(app, "kelvo", {{"--photo", ValueKind::file}});
//
// The script is an autoloaded completion function: installed as _PROGRAM in a folder of $fpath
// (Debian: /usr/share/zsh/vendor-completions), it starts with "#compdef PROGRAM".
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "common/command_docs/command_tree.h"

namespace kelvo::command_docs {

// zsh_completion writes the completion function of `program`.
std::string zsh_completion(const CLI::App& app, const std::string& program, const std::vector<PathArgument>& paths);

}  // namespace kelvo::command_docs
