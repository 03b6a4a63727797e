/*
 * Runs the `kelvo` and `kelvo-server` binaries as child processes for tests. run_process builds
 * argv and a merged environment, fills a stdin pipe before forking, and sends stdout and stderr
 * either to unlinked temporary files or to pseudo-terminals. It then polls the child every 2ms,
 * draining the terminals as it goes, and reads the files back once the child ends. KelvoRunner
 * adds the client's binary path, the `--server` option and an isolated environment on top of
 * run_process. start_server and login_token prepare a server and a token from this process.
 */
#include "tests/cli/kelvo_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/net/runtime.h"

extern char** environ;

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PROCESS_TIMEOUT = 60s;

// CStrings keeps the argv or envp of a child in the form execve takes, built before fork.
struct CStrings {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  // The pointers point into `strings`, so changing `strings` after this call invalidates the
  // array. The trailing nullptr is the terminator that execve requires.
  char** data() {
    pointers.clear();
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

// Copies the current environment into a map, so the result is sorted by name and entries without
// '=' are dropped. Changes are then applied on top: for example, {"DISPLAY", ""} removes DISPLAY
// and {"HOME", "/x"} replaces it.
CStrings environment_with(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty())
      vars.erase(name);
    else
      vars[name] = value;
  }
  CStrings env;
  for (const auto& [name, value] : vars) env.strings.push_back(name + "=" + value);
  return env;
}

// spawn starts `argv` with the three standard descriptors given; the caller keeps its copies.
pid_t spawn(CStrings& argv, CStrings& env, int in, int out, int err) {
  char** args = argv.data();
  char** vars = env.data();
  const pid_t pid = ::fork();
  // In the child, the given descriptors become 0, 1 and 2, and close_range shuts every other
  // inherited descriptor, such as the temporary files and terminal masters. If execve fails, the
  // child exits with 127.
  if (pid == 0) {
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    ::execve(args[0], args, vars);
    ::_exit(127);
  }
  return pid;
}

// Gives the exit code for a normal exit, and -1 when a signal ended the process, such as the
// SIGKILL sent at the timeout.
int status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// unlinked_file is an anonymous temporary file, read back after the child wrote it.
int unlinked_file() {
  char name[] = "/tmp/kelvo-cli-test-io-XXXXXX";
  // Unlinking right away leaves the file reachable only through `fd`, so it disappears once `fd`
  // is closed.
  const int fd = ::mkstemp(name);
  ::unlink(name);
  return fd;
}

std::string read_all(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Terminal is one pseudo-terminal for a child's descriptor: the child writes to `child`, the
// test reads `ours` without blocking. A raw one passes the child's bytes through unchanged.
struct Terminal {
  int ours = -1, child = -1;

  bool open(bool raw) {
    if (::openpty(&ours, &child, nullptr, nullptr, nullptr) != 0) return false;
    ::fcntl(ours, F_SETFL, O_NONBLOCK);
    termios mode{};
    // cfmakeraw turns off output processing. Without it, "\n" would reach the reader as "\r\n", as
    // it still does on the stderr terminal, which is opened with raw false.
    if (raw && ::tcgetattr(child, &mode) == 0) {
      ::cfmakeraw(&mode);
      ::tcsetattr(child, TCSANOW, &mode);
    }
    return true;
  }
};

void drain(int fd, std::string& into) {
  char buffer[4096];
  // Stops when read returns 0 or fails, including EAGAIN on an empty non-blocking master.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Finished run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  CStrings args{argv, {}};
  CStrings env = environment_with(options.env);
  int input[2];
  // A failure here returns a default Finished, whose status is -1.
  if (::pipe(input) != 0) return {};
  // Inputs are a password or two: they fit in the pipe before the child reads.
  if (!options.input.empty() && ::write(input[1], options.input.data(), options.input.size()) < 0) return {};
  ::close(input[1]);
  const int out_file = unlinked_file(), err_file = unlinked_file();
  Terminal err_tty, out_tty;
  // If openpty fails, the descriptor falls back to its temporary file.
  const bool err_on_tty = options.stderr_tty && err_tty.open(false);
  const bool out_on_tty = options.stdout_tty && out_tty.open(true);
  const int master = err_tty.ours;
  const pid_t pid =
      spawn(args, env, input[0], out_on_tty ? out_tty.child : out_file, err_on_tty ? err_tty.child : err_file);
  ::close(input[0]);
  // Only the child may hold the terminal's slave ends, so the parent closes its copies once the
  // child has them.
  for (const int child_end : {err_tty.child, out_tty.child}) {
    if (child_end >= 0) ::close(child_end);
  }

  Finished finished;
  int wait_status = 0;
  const auto deadline = std::chrono::steady_clock::now() + PROCESS_TIMEOUT;
  // Loops while the child is still running. Draining inside the loop keeps a terminal that is not
  // read from filling up and blocking the child.
  while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
    if (master >= 0) drain(master, finished.err);
    if (out_tty.ours >= 0) drain(out_tty.ours, finished.out);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      ADD_FAILURE() << argv[0] << " did not end within a minute";
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  finished.status = status_of(wait_status);
  // The final drain collects bytes written between the last poll and the child's exit.
  if (out_tty.ours >= 0) {
    drain(out_tty.ours, finished.out);
    ::close(out_tty.ours);
  } else {
    finished.out = read_all(out_file);
  }
  if (master >= 0) {
    drain(master, finished.err);
    ::close(master);
  } else {
    finished.err = read_all(err_file);
  }
  ::close(out_file);
  ::close(err_file);
  return finished;
}

std::unique_ptr<ServerProcess> start_server(const fs::path& dir) {
  fs::create_directories(dir);
  ServerProcessOptions options;
  options.base_dir = dir;
  auto server = ServerProcess::create(options);
  server->start();
  return server;
}

std::string login_token(const ServerProcess& server, const std::string& email, const std::string& password) {
  auto c = net::block_on(KelvoConnection::login(server.address(), email, password, server.connect_options()));
  if (!c) {
    ADD_FAILURE() << "login " << email << ": " << c.error().message;
    return {};
  }
  return (*c)->granted_token().value_or("");
}

KelvoRunner::KelvoRunner(fs::path home, const ServerProcess& server, bool keyring)
    : KelvoRunner(std::move(home), std::string(), server.ca_file(), keyring) {
  server_ = &server;
}

KelvoRunner::KelvoRunner(fs::path home, std::string address, fs::path ca_file, bool keyring)
    : home_(std::move(home)), address_(std::move(address)), ca_file_(std::move(ca_file)), keyring_(keyring) {
  fs::create_directories(home_ / ".config");
}

Finished KelvoRunner::run(const std::vector<std::string>& args, const KelvoCall& call) const {
  std::vector<std::string> argv{KELVO_CLI_BINARY};
  if (call.with_server) argv.insert(argv.end(), {"--server", server_ ? server_->address() : address_});
  argv.insert(argv.end(), args.begin(), args.end());
  // Empty values remove variables: KELVO_DEFAULT_SERVER is always removed, and KELVO_TOKEN is
  // removed when `call.token` is empty.
  std::map<std::string, std::string> env{
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"KELVO_EXTRA_CA_CERTS", ca_file_.string()},
      {"KELVO_TOKEN", call.token},
      {"KELVO_DEFAULT_SERVER", ""},
  };
  if (!keyring_) {
    // No secret store at all: neither the session's nor one a bus would start for a display.
    env["DBUS_SESSION_BUS_ADDRESS"] = "";
    env["DISPLAY"] = "";
  }
  // `call.env` is applied last, so it can override or remove any of the variables above.
  for (const auto& [name, value] : call.env) env[name] = value;
  ProcessOptions options;
  options.input = call.stdin_text;
  options.env = std::move(env);
  options.stderr_tty = call.stderr_tty;
  options.stdout_tty = call.stdout_tty;
  return run_process(argv, options);
}

}  // namespace kelvo::testing
