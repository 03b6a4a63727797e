/*
 * Assembles the prose of kelvo's manual page and the hints for its shell completions, returned as
 * one ProgramDocs value. Everything here is text data. The description paragraphs, files,
 * environment variables, exit statuses, examples and cross-references fill a Manual. The result
 * pairs that Manual with the arguments whose values are local paths.
 */
#include "cli/manual.h"

namespace kelvo::cli {

using command_docs::ValueKind;

command_docs::ProgramDocs program_docs() {
  command_docs::Manual manual;
  manual.program = "kelvo";
  manual.summary = "command-line client of the Kelvo drive";
  // Each string is one paragraph of the description; adjacent literals join into one string at
  // compile time.
  manual.description = {
      "kelvo lists, uploads, downloads and manages the files of a Kelvo drive account from the command line, "
      "with the same session and the same server as the desktop application kelvo-drive: for scripts, servers "
      "and machines without a desktop.",
      "kelvo login signs in and keeps the session token in the desktop keyring (Secret Service), under the item "
      "the application uses; every other command signs in with it. On a machine without a keyring, set "
      "KELVO_TOKEN instead. Passwords are read from standard input (--password-stdin) or a prompt, never from "
      "the command line.",
      "The server is the application's \"server\" setting unless --server names another. --server and --json "
      "may be given before or after the command.",
      "Keys name the files of the account: the first folder is the home folder, named after the account "
      "(ada/note.txt). A delete moves a file to the account's trash, and an upload over an existing file keeps "
      "the replaced content as an earlier version; both stay for the server's trash days. A file restored onto "
      "a key taken again goes beside it as \"name (ripristinato).ext\".",
      "kelvo drive mount shows the account's files at ~/KelvoDrive (kelvo-drive-fs), fetched when read, for "
      "sessions without the application.",
  };
  // Each pair is a path and what that file holds.
  manual.files = {
      {"~/.config/Kelvo/Kelvo Drive.ini", "the application's settings, whose \"server\" is the default server"},
      {"~/.kelvo/connection.json", "the session handed to the drive by kelvo drive mount (and by the application)"},
  };
  // Each pair is a variable and its meaning; KELVO_TOKEN is the variable Cli::token reads before
  // it tries the keyring.
  manual.environment = {
      {"KELVO_TOKEN", "a session token to sign in with, instead of the one kept in the keyring"},
      {"KELVO_DEFAULT_SERVER", "HOST:PORT of the server when the application's setting names none"},
      {"KELVO_EXTRA_CA_CERTS",
       "a PEM file of certificate authorities to trust besides the system's, for a "
       "server with a private authority"},
      {"KELVO_HOME", "another home folder for the drive's files (.kelvo, the cache, the outbox)"},
  };
  // Matches how the program ends: status 0 through leave(0) or a help exit, and status 1 from die,
  // including a command line that fails to parse.
  manual.exit_status = {
      {"0", "the command succeeded (or --help, or --generate)"},
      {"1",
       "it failed: the error's text is printed after \"kelvo: \" on standard error; a command line that "
       "cannot be parsed fails the same way"},
  };
  // Each example pairs a caption with its commands; a newline in the command text separates one
  // command from the next.
  manual.examples = {
      {"Sign in to a server with a private authority, reading the password from standard input:",
       "export KELVO_EXTRA_CA_CERTS=~/kelvo-dev/ca.pem\n"
       "kelvo --server localhost:7443 login --email ada@example.org --password-stdin"},
      {"Upload a file, list the home folder and download the file again:",
       "kelvo put note.txt ada/note.txt\nkelvo ls\nkelvo get ada/note.txt back.txt"},
      {"Restore a deleted file, and an earlier version of another (IDs from kelvo versions KEY):",
       "kelvo trash restore ada/note.txt\nkelvo versions restore ada/plan.txt 42"},
      {"The share links, as JSON:", "kelvo --json links ls"},
  };
  manual.see_also = {"kelvo-drive(1)", "kelvo-drive-fs(1)", "kelvo-server(1)"};

  // Each entry names an argument and says whether its completion should offer files or folders.
  // "paths" carries no command, while "put items", "get dest" and "drive mount folder" carry their
  // command's path before the argument name.
  return {manual,
          {
              {"--photo", ValueKind::file},
              {"image", ValueKind::file},
              {"put items", ValueKind::file},
              {"get dest", ValueKind::file},
              {"drive mount folder", ValueKind::folder},
              {"paths", ValueKind::file},
          }};
}

}  // namespace kelvo::cli
