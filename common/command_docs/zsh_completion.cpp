#include "common/command_docs/zsh_completion.h"

#include <sstream>

#include "common/command_docs/shell_words.h"

namespace kelvo::command_docs {
namespace {

// escaped writes `text` for a field of an _arguments entry or a _describe entry, where
// a backslash quotes the next character: brackets and colons end fields, and "%" starts a prompt
// escape in messages.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') c = ' ';
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// action is what a value completes to: files, folders, the choices it names, or nothing.
std::string action(const Argument& argument) {
  if (argument.value == ValueKind::file) return "_files";
  if (argument.value == ValueKind::folder) return "_files -/";
  if (!argument.choices.empty()) {
    std::string words;
    for (const std::string& choice : argument.choices) words += (words.empty() ? "" : " ") + escaped(choice);
    return "(" + words + ")";
  }
  return " ";
}

// value_message is the message shown while a value is typed: the argument's name without dashes.
std::string value_message(const Argument& argument) {
  std::string_view name = argument.names.back();
  while (name.size() > 1 && name.front() == '-') name.remove_prefix(1);
  return escaped(name);
}

// option_entries are the _arguments entries of one option, one for each of its names; the names
// exclude each other, and a help flag excludes everything else.
std::vector<std::string> option_entries(const Command& command, const Argument& option) {
  const bool help = is_help_flag(*command.app, *option.option);
  const std::string exclusions = help ? "(- *)" : "(" + joined(option.names) + ")";
  const std::string description = "[" + escaped(option.option->get_description()) + "]";
  std::vector<std::string> entries;
  for (const std::string& name : option.names) {
    std::string entry = exclusions + name;
    if (option.value != ValueKind::none) entry += name.starts_with("--") ? "=" : "";
    entry += description;
    if (option.value != ValueKind::none) entry += ":" + value_message(option) + ":" + action(option);
    entries.push_back(entry);
  }
  return entries;
}

// positional_entries are the _arguments entries of the command's positional arguments: by position,
// optional ones with "::", one taking many words as "*:".
std::vector<std::string> positional_entries(const Command& command) {
  std::vector<std::string> entries;
  int position = 1;
  for (const Argument& argument : command.positionals) {
    const std::string field = ":" + value_message(argument) + ":" + action(argument);
    if (argument.option->get_items_expected_max() > 1) {
      entries.push_back("*" + field);
      break;
    }
    entries.push_back(std::to_string(position++) + (argument.option->get_required() ? "" : ":") + field);
  }
  return entries;
}

void command_case(std::ostream& out, const Command& command) {
  out << "    (" << single_quoted(command.path()) << ")\n      entries=(\n";
  for (const Argument& option : command.options)
    for (const std::string& entry : option_entries(command, option)) out << "        " << single_quoted(entry) << '\n';
  // A command with subcommands reads its first word as one of them.
  if (command.subcommands.empty())
    for (const std::string& entry : positional_entries(command)) out << "        " << single_quoted(entry) << '\n';
  out << "      )\n";
  if (!command.subcommands.empty()) {
    out << "      commands=(\n";
    for (const CLI::App* subcommand : command.subcommands)
      out << "        " << single_quoted(escaped(subcommand->get_name()) + ":" + subcommand->get_description()) << '\n';
    out << "      )\n";
  }
  out << "      ;;\n";
}

}  // namespace

std::string zsh_completion(const CLI::App& app, const std::string& program, const std::vector<PathArgument>& paths) {
  const std::vector<Command> commands = command_tree(app, paths);
  const std::string function = function_name(program);
  std::ostringstream out;
  out << "#compdef " << program << "\n\n";
  out << "# Completion of " << program << "'s commands and options in zsh, written by `" << program
      << " --generate complete-zsh`\n# from its command-line definitions.\n\n";
  out << "# " << function << "__command completes the command named by its words (\"\" for " << program
      << " itself): its\n# options and arguments, or one of its subcommands and then that one's command line.\n";
  out << function << "__command() {\n"
      << "  local curcontext=$curcontext state state_descr line ret=1\n"
      << "  local -A opt_args\n"
      << "  local -a entries commands\n"
      << "  case $1 in\n";
  for (const Command& command : commands) command_case(out, command);
  out << "    (*) return 1 ;;\n"
      << "  esac\n"
      << "  (( $#commands )) && entries+=(': :->command' '*:: :->argument')\n"
      << "  _arguments -C -s -S : $entries && ret=0\n"
      << "  case $state in\n"
      << "    (command) _describe -t commands command commands && ret=0 ;;\n"
      << "    (argument) " << function << "__command \"${1:+$1 }$line[1]\" && ret=0 ;;\n"
      << "  esac\n"
      << "  return ret\n"
      << "}\n\n";
  out << function << "() {\n"
      << "  " << function << "__command ''\n"
      << "}\n\n"
      << function << " \"$@\"\n";
  return out.str();
}

}  // namespace kelvo::command_docs
