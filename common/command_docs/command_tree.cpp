/*
 * Lists a CLI11 program's commands depth first, each parent before its subcommands. walk turns
 * every visible option into an Argument and sorts it into options or positionals, and
 * add_fallthrough_options then appends the options of the ancestors the command falls through to.
 * describe marks each value as none for flags, as a path kind from the caller's PathArgument list,
 * or as text, and reads the allowed choices from the option's type name.
 */
#include "common/command_docs/command_tree.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>

namespace kelvo::command_docs {
namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in{std::string(text)};
  // Empty pieces are dropped: "drive  mount" gives {"drive", "mount"}, and an empty text gives no
  // pieces.
  while (std::getline(in, part, separator))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// choices_of reads the values a set check allows from the end of the option's type name, where
// CLI11 writes them as --help shows them: "TEXT:{man,complete-bash,complete-zsh}".
std::vector<std::string> choices_of(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  const auto open = type.rfind(":{");
  if (open == std::string::npos || type.back() != '}') return {};
  // For "TEXT:{a,b}" (size 10) the brace is at 4, so the substring from 6 of length 3 is "a,b"; an
  // empty type name returns at the npos test before back() is called.
  return split(std::string_view(type).substr(open + 2, type.size() - open - 3), ',');
}

// names_of are the option's names with their dashes, or a positional's name.
std::vector<std::string> names_of(const CLI::Option& option) {
  if (!option.nonpositional()) return {option.get_single_name()};
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames()) names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

// path_kind is the kind `paths` gives the argument `names` of the command `words`, if any.
std::optional<ValueKind> path_kind(const std::vector<std::string>& names, const std::vector<std::string>& words,
                                   const std::vector<PathArgument>& paths) {
  for (const PathArgument& path : paths) {
    // The last word is the argument's name and the words before it are the command it belongs to:
    // "drive mount folder" matches "folder" only in {"drive", "mount"}, while "--data" matches in
    // every command.
    std::vector<std::string> where = split(path.name, ' ');
    if (where.empty()) continue;
    const std::string name = where.back();
    where.pop_back();
    if (std::ranges::find(names, name) == names.end()) continue;
    // The first matching entry wins.
    if (where.empty() || where == words) return path.kind;
  }
  return std::nullopt;
}

Argument describe(const CLI::Option& option, const std::vector<std::string>& words,
                  const std::vector<PathArgument>& paths) {
  Argument argument;
  argument.option = &option;
  argument.names = names_of(option);
  argument.choices = choices_of(option);
  // A nonpositional that takes no values is a flag, whatever paths says.
  if (option.nonpositional() && option.get_expected_max() == 0)  // a flag
    argument.value = ValueKind::none;
  else
    argument.value = path_kind(argument.names, words, paths).value_or(ValueKind::text);
  return argument;
}

bool named_already(const std::vector<Argument>& arguments, const std::vector<std::string>& names) {
  return std::ranges::any_of(arguments, [&](const Argument& known) {
    return std::ranges::any_of(names, [&](const std::string& name) { return std::ranges::count(known.names, name); });
  });
}

// add_fallthrough_options adds the options of the parents `command` falls through to: CLI11
// hands an option the command does not know to its parent, and so on up while each falls through.
void add_fallthrough_options(Command& command, const std::vector<PathArgument>& paths) {
  const CLI::App* child = command.app;
  std::vector<std::string> words = command.words;
  while (child->get_fallthrough() && child->get_parent() != nullptr && !words.empty()) {
    const CLI::App* parent = child->get_parent();
    // Each step drops one word so that describe sees the parent's words, against which path_kind
    // matches scoped entries; the program has no words, which also ends the climb.
    words.pop_back();
    for (const CLI::Option* option : parent->get_options()) {
      // Options with no group are hidden, and a parent's positionals and help flags are not passed
      // on.
      if (option->get_group().empty() || !option->nonpositional() || is_help_flag(*parent, *option)) continue;
      Argument argument = describe(*option, words, paths);
      // Own options come first and nearer parents come before farther ones, so a name already
      // taken keeps its nearest definition.
      if (named_already(command.options, argument.names)) continue;
      argument.inherited = true;
      command.options.push_back(std::move(argument));
    }
    child = parent;
  }
}

void walk(const CLI::App& app, const std::vector<std::string>& words, const std::vector<PathArgument>& paths,
          std::vector<Command>& commands) {
  Command command;
  command.app = &app;
  command.words = words;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;
    (option->nonpositional() ? command.options : command.positionals).push_back(describe(*option, words, paths));
  }
  add_fallthrough_options(command, paths);
  // Unnamed subcommands are option groups, not commands, and disabled ones are left out.
  command.subcommands = app.get_subcommands(
      [](const CLI::App* subcommand) { return !subcommand->get_name().empty() && !subcommand->get_disabled(); });
  // Pushed before recursing, so the program is at index 0 and each command comes before its
  // subcommands.
  commands.push_back(command);
  for (const CLI::App* subcommand : command.subcommands) {
    std::vector<std::string> deeper = words;
    deeper.push_back(subcommand->get_name());
    walk(*subcommand, deeper, paths, commands);
  }
}

}  // namespace

std::vector<Argument> Command::own_options() const {
  std::vector<Argument> own;
  std::ranges::copy_if(options, std::back_inserter(own), [](const Argument& option) { return !option.inherited; });
  return own;
}

std::string Command::path() const {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

std::vector<Command> command_tree(const CLI::App& app, const std::vector<PathArgument>& paths) {
  std::vector<Command> commands;
  walk(app, {}, paths, commands);
  return commands;
}

bool is_help_flag(const CLI::App& app, const CLI::Option& option) {
  return &option == app.get_help_ptr() || &option == app.get_help_all_ptr();
}

}  // namespace kelvo::command_docs
