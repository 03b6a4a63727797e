// Running the real programs for the command-line client's tests: `kelvo-server` as a child
// process over a fresh data folder, and `kelvo` against it with a throwaway home.
//
//   auto server = start_server(dir);                    // dev-cert, init, serve on a free port
//   KelvoRunner kelvo(dir / "home", *server);
//   auto r = kelvo.run({"--json", "whoami"}, KelvoCall().as(token));
//   EXPECT_EQ(r.status, 0);
//
// The paths of both programs come from the build (KELVO_CLI_BINARY, KELVO_SERVER_PROGRAM).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connection/kelvo_connection.h"
#include "tests/support/server_process.h"

namespace kelvo::testing {

// Finished is what a program did: its exit status (-1 when a signal ended it) and its output.
struct Finished {
  int status = -1;
  std::string out, err;
};

// ProcessOptions: `input` is written to standard input; `env` adds variables (an empty value
// removes one); `stderr_tty` attaches standard error to a pseudo-terminal; `stdout_tty` attaches
// standard output to one that passes bytes through unchanged (no "\r" added to line ends).
struct ProcessOptions {
  std::string input;
  std::map<std::string, std::string> env;
  bool stderr_tty = false;
  bool stdout_tty = false;
};

// run_process runs `argv` to its end (killed after a minute) and returns what it did.
Finished run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// start_server runs a kelvo-server over a fresh folder under `dir` on a free loopback port, with
// the administrator admin <admin@example.org>; it is stopped when destroyed.
std::unique_ptr<ServerProcess> start_server(const std::filesystem::path& dir);

// login_token signs in to `server` from this process and returns the granted token (empty on
// failure, with the failure recorded as a test failure).
std::string login_token(const ServerProcess& server, const std::string& email, const std::string& password);

// KelvoCall says how one `kelvo` run is made, built up in steps:
//   KelvoCall().as(token).input("password\n")
struct KelvoCall {
  std::string stdin_text;
  std::string token;        // KELVO_TOKEN when not empty
  bool with_server = true;  // pass --server with the server's address
  std::map<std::string, std::string> env;
  bool stderr_tty = false;
  bool stdout_tty = false;

  KelvoCall& as(std::string t) {
    token = std::move(t);
    return *this;
  }
  KelvoCall& input(std::string text) {
    stdin_text = std::move(text);
    return *this;
  }
  KelvoCall& no_server_option() {
    with_server = false;
    return *this;
  }
  KelvoCall& set(const std::string& name, std::string value) {
    env[name] = std::move(value);
    return *this;
  }
  KelvoCall& tty() {
    stderr_tty = true;
    return *this;
  }
  KelvoCall& output_tty() {
    stdout_tty = true;
    return *this;
  }
};

// KelvoRunner runs the `kelvo` binary against `server` (or any server at `address` whose
// certificate `ca_file` issued), with HOME and XDG_CONFIG_HOME in `home`, the server's authority
// trusted, no D-Bus session unless `keyring` is set, and no KELVO_TOKEN or KELVO_DEFAULT_SERVER
// from the calling environment.
class KelvoRunner {
 public:
  KelvoRunner(std::filesystem::path home, const ServerProcess& server, bool keyring = false);
  KelvoRunner(std::filesystem::path home, std::string address, std::filesystem::path ca_file, bool keyring = false);

  Finished run(const std::vector<std::string>& args, const KelvoCall& call = KelvoCall()) const;

 private:
  std::filesystem::path home_;
  const ServerProcess* server_ = nullptr;  // asked at each run: a restarted server has a new port
  std::string address_;
  std::filesystem::path ca_file_;
  bool keyring_;
};

// slurp and spit read and write whole files.
std::string slurp(const std::filesystem::path& path);
void spit(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kelvo::testing
