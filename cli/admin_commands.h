// The administrator's commands on user accounts: admin users, create, delete, set-admin,
// set-credentials and regenerate. Replies of the server are shown as it sent them
// (cli.print_reply), except the users' listing, a table unless --json is given; new passwords
// are read from standard input or a prompt.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cli.h"

namespace kelvo::cli {

// ListUsers prints the users as a table (name, e-mail, role, bytes used, quota), or the
// server's reply as it is with --json.
struct ListUsers {
  void execute(const Cli& cli) const;
};

// CreateUser creates the account `name` with `email` and a password read from standard input.
struct CreateUser {
  std::string name;
  std::string email;
  bool admin = false;
  bool password_stdin = false;  // required on the command line, so that the reading is explicit
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

struct DeleteUser {
  std::string name;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// SetAdmin grants (`admin` "true") or withdraws ("false") the administrator role.
struct SetAdmin {
  std::string name;
  std::string admin;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// SetCredentials changes a user's e-mail, password or both; it needs at least one.
struct SetCredentials {
  std::string name;
  std::string email;
  bool password_stdin = false;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// RegenerateKey gives a user a new S3 access key.
struct RegenerateKey {
  std::string name;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

}  // namespace kelvo::cli
