// The table of kelvo's commands, in the order `kelvo --help` lists them, and the run of the one the
// command line names.
//
//   auto actions = add_commands(app, cli);
//   app.parse(argc, argv);
//   run_chosen(actions);
#pragma once

#include <CLI/CLI.hpp>

#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/command.h"

namespace kelvo::cli {

// Actions pairs each command with what it does.
using Actions = std::vector<std::pair<const CLI::App*, Action>>;

// add_commands adds every command of the table to `app`, each group requiring one of its commands.
Actions add_commands(CLI::App& app, const Cli& cli);

// run_chosen runs the command that the parsed command line names.
void run_chosen(const Actions& actions);

}  // namespace kelvo::cli
