// The commands of a CLI11 program as its manual page and its completion scripts describe them:
// the program itself, then every subcommand at every depth, in the order --help lists them, each
// with the options and positional arguments it accepts.
//
//   const std::vector<PathArgument> paths = {{"--data", ValueKind::folder}, {"drive mount folder", ValueKind::folder}};
//   for (const Command& command : command_tree(app, paths))
//     for (const Argument& option : command.options) ...   // its own options, then its parents' that fall through
//
// CLI11 says what is a flag and what takes a value, but not which values are local paths: the
// program names those arguments itself (PathArgument), so that completions can offer files.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::command_docs {

// ValueKind is what an argument's value is: flags take none; a file may also be a folder.
enum class ValueKind { none, text, file, folder };

// PathArgument names an argument whose value is a local path: an option ("--data") or a
// positional ("image") of any command, or of one command when its words come first
// ("drive mount folder").
struct PathArgument {
  std::string name;
  ValueKind kind = ValueKind::file;
};

// Argument is one option or positional argument of a command.
struct Argument {
  const CLI::Option* option = nullptr;
  // names are an option's names with their dashes ("-r", "--recursive"), or a positional's name.
  std::vector<std::string> names;
  ValueKind value = ValueKind::text;
  // choices are the values a set check allows ("{man,complete-bash}" in its type name), or none.
  std::vector<std::string> choices;
  // inherited: a parent's option, accepted here because the command falls through to it.
  bool inherited = false;
};

// Command is the program (no words) or one of its subcommands.
struct Command {
  const CLI::App* app = nullptr;
  // words are the subcommand's names from the top: {"trash", "restore"}.
  std::vector<std::string> words;
  // options are the command's own options, then those of each parent the command falls through
  // to (CLI11's fallthrough), without the parents' help flags. Hidden options are left out.
  std::vector<Argument> options;
  std::vector<Argument> positionals;
  std::vector<const CLI::App*> subcommands;

  // own_options are the options declared on this command itself.
  std::vector<Argument> own_options() const;
  // path is the words joined by spaces ("" for the program).
  std::string path() const;
};

// command_tree walks `app`: the program first, then each subcommand followed by its own
// subcommands (option groups without a name are not commands, and are left out).
std::vector<Command> command_tree(const CLI::App& app, const std::vector<PathArgument>& paths = {});

// is_help_flag says whether `option` is `app`'s help flag (-h, --help).
bool is_help_flag(const CLI::App& app, const CLI::Option& option);

}  // namespace kelvo::command_docs
