// kelvo: the command-line client of the Kelvo drive.
//
//   kelvo [--server HOST:PORT] [--json] COMMAND ...
//
// The session is the desktop application's: `kelvo login` stores the granted token in the
// Secret Service under the same item the application uses, and every other command signs in
// with it (or with KELVO_TOKEN, for machines without a keyring). The default server is the
// application's "server" setting. Passwords are read from standard input or a prompt, never
// from the command line. On failure the error's text is printed after "kelvo: " on standard
// error and the exit status is 1; with --json, results are printed as JSON on standard output.
// The commands are in cli/commands.cpp; `kelvo --generate man` prints the manual page (the prose
// is in cli/manual.cpp), `--generate complete-bash` and `complete-zsh` the shell completions.
#include <CLI/CLI.hpp>
#include <QCoreApplication>

#include <string>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/manual.h"
#include "common/version.h"
#include "desktop/kit/server_setting.h"

namespace kelvo::cli {
namespace {

// parse runs CLI11 on the arguments: help exits 0, a usage error fails like any other error.
void parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) leave(app.exit(e));
    die(std::string(e.what()) + " (kelvo --help)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  Cli cli;
  cli.server = persistedServer().toStdString();

  CLI::App app{"Kelvo drive command-line client"};
  app.set_version_flag("--version", version_line("kelvo"), "print the version and exit");
  app.fallthrough();  // --server and --json also after the command
  app.add_option("--server", cli.server, "HOST:PORT of the server (default: the application's setting)");
  app.add_flag("--json", cli.json_output, "print results as JSON");
  app.require_subcommand(1);
  const Actions actions = add_commands(app, cli);
  command_docs::add_generate_option(app, program_docs());

  parse(app, argc, argv);
  run_chosen(actions);
  leave(0);
}

}  // namespace kelvo::cli

int main(int argc, char** argv) { return kelvo::cli::main(argc, argv); }
