/*
 * Writes a bash completion script from the command tree of a CLI11 app. For each command,
 * command_case emits a case arm that sets shell variables: its subcommands, its options, the
 * options that take a value, the file and folder options, and what its positionals complete to.
 * choices_cases emits arms keyed by command path and option name. The generated main function
 * walks the typed words to find the current command path. It then completes the value of the
 * previous option, or else options, subcommands or file names for the current word.
 */
#include "common/command_docs/bash_completion.h"

#include <algorithm>
#include <sstream>

#include "common/command_docs/shell_words.h"

namespace kelvo::command_docs {
namespace {

// option_names are the names of the options that satisfy `keep`.
template <typename Keep>
std::vector<std::string> option_names(const Command& command, Keep keep) {
  std::vector<std::string> names;
  // An option with several names, such as a short and a long form, contributes each of them.
  for (const Argument& option : command.options)
    if (keep(option)) names.insert(names.end(), option.names.begin(), option.names.end());
  return names;
}

// arguments_kind is what the command's positional arguments complete to: "files" when one of them
// is a file, "folders" when they are folders only, else nothing.
std::string arguments_kind(const Command& command) {
  const auto is = [&](ValueKind kind) {
    return std::ranges::any_of(command.positionals, [&](const Argument& a) { return a.value == kind; });
  };
  // Files win over folders, so a command with one file positional and one folder positional
  // completes any file.
  return is(ValueKind::file) ? "files" : is(ValueKind::folder) ? "folders" : "";
}

void command_case(std::ostream& out, const Command& command) {
  std::vector<std::string> subcommands;
  for (const CLI::App* subcommand : command.subcommands) subcommands.push_back(subcommand->get_name());
  const auto variable = [&](const char* name, const std::vector<std::string>& words) {
    // An empty list is not written, so the variable keeps the '' that the generated function
    // resets it to.
    if (!words.empty()) out << "        " << name << '=' << single_quoted(joined(words)) << '\n';
  };
  out << "    " << single_quoted(command.path()) << ")\n";
  variable("commands", subcommands);
  variable("options", option_names(command, [](const Argument&) { return true; }));
  variable("valued", option_names(command, [](const Argument& a) { return a.value != ValueKind::none; }));
  variable("files", option_names(command, [](const Argument& a) { return a.value == ValueKind::file; }));
  variable("folders", option_names(command, [](const Argument& a) { return a.value == ValueKind::folder; }));
  if (const std::string kind = arguments_kind(command); !kind.empty()) out << "        arguments=" << kind << '\n';
  out << "        ;;\n";
}

void choices_cases(std::ostream& out, const Command& command) {
  for (const Argument& option : command.options) {
    if (option.choices.empty()) continue;
    std::vector<std::string> patterns;
    // Each pattern is the command path, then "|", then an option name. It matches the "$1|$2" the
    // choices function builds, so an option with several names matches by any of them.
    for (const std::string& name : option.names) patterns.push_back(single_quoted(command.path() + "|" + name));
    out << "    " << joined(patterns, " | ") << ") choices=" << single_quoted(joined(option.choices)) << " ;;\n";
  }
}

}  // namespace

std::string bash_completion(const CLI::App& app, const std::string& program, const std::vector<PathArgument>& paths) {
  const std::vector<Command> commands = command_tree(app, paths);
  const std::string function = function_name(program);
  std::ostringstream out;
  out << "# Completion of " << program << "'s commands and options in bash, written by `" << program
      << " --generate complete-bash`\n# from its command-line definitions.\n\n";

  out << "# " << function << "__command sets what the command named by its words (\"\" for " << program
      << " itself)\n# accepts: its subcommands, its options, those that take a value, those whose value is a file\n"
         "# or a folder, and what its other arguments are.\n";
  // Every variable is reset to '' before the case, so a command lacking some list leaves it empty
  // instead of keeping its parent command's.
  out << function << "__command() {\n"
      << "    commands='' options='' valued='' files='' folders='' arguments=''\n"
      << "    case $1 in\n";
  for (const Command& command : commands) command_case(out, command);
  out << "    esac\n}\n\n";

  out << "# " << function << "__choices prints the values an option of a command allows, when it names them.\n";
  out << function << "__choices() {\n"
      << "    local choices=''\n"
      << "    case \"$1|$2\" in\n";
  for (const Command& command : commands) choices_cases(out, command);
  out << "    esac\n"
      << "    printf '%s' \"$choices\"\n"
      << "}\n\n";

  // The function first loads the root's variables, then walks the words before the cursor. It
  // skips the word after any valued option, so a value is never read as a subcommand. Each
  // non-option word that is a subcommand of the path so far extends the path and reloads the
  // variables. If the previous word takes a value, only that value is completed: a folder, a file
  // or one of its choices. Otherwise a word starting with - completes to options; failing that,
  // subcommands are offered, then files or folders for the positionals.
  out << function << "() {\n"
      << "    local cur prev words cword split\n"
      << "    _init_completion -s || return\n\n"
      << "    local commands options valued files folders arguments path='' i\n"
      << "    " << function << "__command ''\n"
      << "    for ((i = 1; i < cword; i++)); do\n"
      << "        if [[ \" $valued \" == *\" ${words[i]} \"* ]]; then\n"
      << "            ((i++))\n"
      << "        elif [[ ${words[i]} != -* && \" $commands \" == *\" ${words[i]} \"* ]]; then\n"
      << "            path=${path:+$path }${words[i]}\n"
      << "            " << function << "__command \"$path\"\n"
      << "        fi\n"
      << "    done\n\n"
      << "    if [[ \" $valued \" == *\" $prev \"* ]]; then\n"
      << "        if [[ \" $folders \" == *\" $prev \"* ]]; then\n"
      << "            _filedir -d\n"
      << "        elif [[ \" $files \" == *\" $prev \"* ]]; then\n"
      << "            _filedir\n"
      << "        else\n"
      << "            COMPREPLY=($(compgen -W \"$(" << function << "__choices \"$path\" \"$prev\")\" -- \"$cur\"))\n"
      << "        fi\n"
      << "        return\n"
      << "    fi\n"
      << "    $split && return\n\n"
      << "    if [[ $cur == -* ]]; then\n"
      << "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      << "    elif [[ -n $commands ]]; then\n"
      << "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
      << "    elif [[ $arguments == folders ]]; then\n"
      << "        _filedir -d\n"
      << "    elif [[ $arguments == files ]]; then\n"
      << "        _filedir\n"
      << "    fi\n"
      << "} &&\n"
      << "    complete -F " << function << ' ' << program << '\n';
  return out.str();
}

}  // namespace kelvo::command_docs
