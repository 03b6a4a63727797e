// The commands of the session and the signed-in account: login, logout, whoami, passwd and the
// recovery photo. The session is the desktop application's: `login` keeps the granted token in
// the Secret Service under the item the application uses.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cli.h"

namespace kelvo::cli {

// Login signs in with a password from standard input, or with the recovery photo `photo`, and
// keeps the session in the keyring.
struct Login {
  std::string email;
  bool password_stdin = false;
  std::string photo;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// Logout asks the server to revoke the keyring's session, then deletes it from the keyring; a
// server that cannot be told is reported on standard error and the session is deleted all the
// same.
struct Logout {
  void execute(const Cli& cli) const;
};

struct Whoami {
  void execute(const Cli& cli) const;
};

// ChangePassword sets the account's password, read from standard input or a prompt.
struct ChangePassword {
  void execute(const Cli& cli) const;
};

// SetRecoveryPhoto registers the hash of `image` as the account's recovery photo.
struct SetRecoveryPhoto {
  std::string image;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// PrintPhotoHash prints the recovery hash of `image`; it needs no server.
struct PrintPhotoHash {
  std::string image;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

}  // namespace kelvo::cli
