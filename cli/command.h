// Command: one entry of kelvo's table of commands (cli/commands.cpp): the group it sits in, its
// name and description, and how it is set up.
//
// A command is a struct: its members are its options, `define` declares them to CLI11 (a command
// without options has none) and `execute` does the work once the whole command line is parsed.
//
//   struct Stat {
//     std::string key;
//     void define(CLI::App& command) { command.add_option("key", key)->required(); }
//     void execute(const Cli& cli) const;
//   };
//   const Command COMMANDS[] = {{"", "stat", "show an object's size, modification time and class", setup<Stat>}};
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>

#include "cli/cli.h"

namespace kelvo::cli {

// Action is what a command does, with its options as parsed.
using Action = std::function<void()>;

struct Command {
  const char* group;  // the group command it belongs to, "" at the top
  const char* name;
  const char* description;
  // setup declares the command's options on `command` and returns what it does. A group has no
  // setup: one of its commands is required.
  Action (*setup)(CLI::App& command, const Cli& cli);
};

// setup is the Command::setup of the command struct C.
template <typename C>
Action setup(CLI::App& command, const Cli& cli) {
  auto c = std::make_shared<C>();
  if constexpr (requires { c->define(command); }) c->define(command);
  return [c, &cli] { c->execute(cli); };
}

}  // namespace kelvo::cli
