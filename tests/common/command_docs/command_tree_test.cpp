// The walk of a CLI11 program's commands: their order and words, the options each accepts (with
// the parents' it falls through to), and what each argument's value is.
#include "common/command_docs/command_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::command_docs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Program is a small command line shaped like kelvo's: globals that fall through, nested commands.
struct Program {
  CLI::App app{"a program"};
  std::string text;
  bool flag = false;
  std::vector<std::string> many;

  // fallthrough decides whether subcommands accept the program's options; the tests build the
  // program both ways.
  explicit Program(bool fallthrough) {
    if (fallthrough) app.fallthrough();
    app.add_option("--server", text, "where");
    app.add_flag("-j,--json", flag, "as JSON");
    // group("") hides --hidden from help, and no expected list of names contains it.
    app.add_option("--hidden", text, "not shown")->group("");
    // IsMember's set becomes the option's choices in the tree, in the order given.
    app.add_option("--kind", text, "one of three")->check(CLI::IsMember({"man", "complete-bash", "complete-zsh"}));
    auto* trash = app.add_subcommand("trash", "the trash");
    // ls declares its own --server, the same name as a global, so the tests can see which one
    // counts as ls's own.
    trash->add_subcommand("ls", "list")->add_option("--server", text, "the command's own --server");
    auto* restore = trash->add_subcommand("restore", "put back");
    restore->add_option("keys", many, "keys")->required();
    auto* mount = app.add_subcommand("mount", "mount");
    // mount and bind both have a positional named folder, so a PathArgument must tell them apart
    // by the command's path.
    mount->add_option("folder", text, "where");
    mount->add_option("--data", text, "data folder");
    app.add_subcommand("bind", "bind")->add_option("folder", text, "a remote folder");
  }
};

// Every argument's names are flattened in order, so the "-j,--json" flag contributes "-j" and then
// "--json".
std::vector<std::string> names_of(const std::vector<Argument>& arguments) {
  std::vector<std::string> names;
  for (const Argument& argument : arguments) names.insert(names.end(), argument.names.begin(), argument.names.end());
  return names;
}

// Commands are matched by path, their words joined by spaces and "" for the program itself;
// throwing makes a missing command fail the test with its path.
const Command& find(const std::vector<Command>& commands, const std::string& path) {
  for (const Command& command : commands)
    if (command.path() == path) return command;
  throw std::runtime_error("no command " + path);
}

// Matches on the last name, the long one when there are several: "--json" finds the "-j,--json"
// flag.
const Argument& find(const std::vector<Argument>& arguments, const std::string& name) {
  for (const Argument& argument : arguments)
    if (argument.names.back() == name) return argument;
  throw std::runtime_error("no argument " + name);
}

TEST(CommandTree, ListsEveryCommandDepthFirstInTheOrderOfHelp) {
  Program program(true);
  std::vector<std::string> paths;
  for (const Command& command : command_tree(program.app)) paths.push_back(command.path());
  // The program comes first with the empty path, and each command's subcommands follow it before
  // its next sibling.
  EXPECT_THAT(paths, ElementsAre("", "trash", "trash ls", "trash restore", "mount", "bind"));
  const auto commands = command_tree(program.app);
  EXPECT_THAT(find(commands, "trash restore").words, ElementsAre("trash", "restore"));
}

TEST(CommandTree, CommandsTakeTheOptionsTheyFallThroughTo) {
  Program program(true);
  const auto commands = command_tree(program.app);
  // The help flag leads because CLI11 adds -h,--help to every app before the options declared on
  // it; --hidden is absent.
  EXPECT_THAT(names_of(commands.front().options), ElementsAre("-h", "--help", "--server", "-j", "--json", "--kind"));

  // Each command keeps its own help flag; the globals follow its own options, none hidden.
  const Command& restore = find(commands, "trash restore");
  EXPECT_THAT(names_of(restore.options), ElementsAre("-h", "--help", "--server", "-j", "--json", "--kind"));
  // own_options keeps only what the command declares itself, here just the help flag.
  EXPECT_THAT(names_of(restore.own_options()), ElementsAre("-h", "--help"));
  EXPECT_THAT(names_of(restore.positionals), ElementsAre("keys"));

  // A name the command declares itself is its own, not the parent's.
  const Command& ls = find(commands, "trash ls");
  // ls's --server is listed once in options, as its own, rather than a second time for the
  // program's.
  EXPECT_THAT(names_of(ls.own_options()), ElementsAre("-h", "--help", "--server"));
  EXPECT_THAT(names_of(ls.options), ElementsAre("-h", "--help", "--server", "-j", "--json", "--kind"));
}

TEST(CommandTree, CommandsThatDoNotFallThroughTakeOnlyTheirOwn) {
  Program program(false);
  const auto commands = command_tree(program.app);
  const Command& restore = find(commands, "trash restore");
  // Without fallthrough restore accepts only its help flag.
  EXPECT_THAT(names_of(restore.options), ElementsAre("-h", "--help"));
}

TEST(CommandTree, SaysWhatEachValueIs) {
  Program program(true);
  // A PathArgument names an option by its flag, or a positional by command path and name, and sets
  // the kind that would otherwise be text.
  const std::vector<PathArgument> paths = {
      {"--data", ValueKind::folder}, {"mount folder", ValueKind::folder}, {"keys", ValueKind::file}};
  const auto commands = command_tree(program.app, paths);
  const Command& top = commands.front();
  // A flag takes no value, so its kind is none, while an option with no PathArgument entry is
  // text.
  EXPECT_EQ(find(top.options, "--json").value, ValueKind::none);
  EXPECT_EQ(find(top.options, "--server").value, ValueKind::text);
  EXPECT_THAT(find(top.options, "--kind").choices, ElementsAre("man", "complete-bash", "complete-zsh"));
  EXPECT_THAT(find(top.options, "--server").choices, IsEmpty());

  const Command& mount = find(commands, "mount");
  EXPECT_EQ(find(mount.options, "--data").value, ValueKind::folder);
  EXPECT_EQ(find(mount.positionals, "folder").value, ValueKind::folder);
  // "mount folder" names mount's positional only: bind's folder is another thing.
  EXPECT_EQ(find(find(commands, "bind").positionals, "folder").value, ValueKind::text);
  EXPECT_EQ(find(find(commands, "trash restore").positionals, "keys").value, ValueKind::file);
}

}  // namespace
}  // namespace kelvo::command_docs
