/*
 * Runs the server program as a child process over a private temporary folder under base_dir.
 * create always runs dev-cert, then either init (the admin password fed on standard input) or,
 * with join, takes the first server's storage locations, admin fields and photo key. start spawns
 * serve and polls the log until it reports its ports; kill, stop and the destructor reap the child
 * and reset pid_, which running() tests. Every child goes through run, which appends its standard
 * output and error to one server.log, so start notes the log's length first and searches only text
 * written after it.
 */
#include "tests/support/server_process.h"

#include "tests/support/test_backends.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so each child gets the test's own environment.
extern char** environ;

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Bounds how long wait_until_listening polls before it kills serve and throws.
constexpr auto START_TIMEOUT = std::chrono::seconds(20);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("server process: " + what); }

// A file that cannot be opened gives an empty string, which is what log() returns before any child
// has run.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// wait_for reaps `pid` and returns its exit status (128 + signal when a signal ended it).
int wait_for(pid_t pid) {
  int status = 0;
  // A signal interrupting the wait retries it; any other failure returns -1 without reaping.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL (9), for example, gives 137, the way a shell reports it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::create(ServerProcessOptions options) {
  std::unique_ptr<ServerProcess> s(new ServerProcess(std::move(options)));
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the created folder's path.
  std::string pattern = (s->options_.base_dir / "kelvo-server-process-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("no temporary folder");
  s->dir_ = pattern;

  // dev-cert runs before the join branch too, so a joined server has its own certificates and
  // authority.
  if (int status = wait_for(s->run({"dev-cert", "--out", (s->dir_ / "certs").string()}, {})); status != 0)
    fail("dev-cert exited with " + std::to_string(status) + ": " + s->log());
  s->ca_pem_ = read_text(s->dir_ / "certs" / "ca.pem");
  // A joined server skips init and the fresh schema and prefix: it must reuse the first server's
  // storage as it stands.
  if (const ServerProcess* first = s->options_.join) {
    s->join(*first);
    return s;
  }
  // metadata_ stays empty when embedded or when the environment names no database, and
  // storage_args then leaves out --metadata.
  if (!s->options_.embedded_metadata) s->metadata_ = test_metadata_location("process");

  // The password travels as one line of standard input, as an operator would pipe it.
  const fs::path password_file = s->dir_ / "password";
  write_text(password_file, s->admin_password + "\n");
  if (!s->options_.embedded_chunks) s->chunks_ = test_chunks_location("server-process");
  std::vector<std::string> init{"init",        "--data",  s->data_dir().string(), "--admin",
                                s->admin_name, "--email", s->admin_email};
  for (const std::string& arg : s->storage_args()) init.push_back(arg);
  const int status = wait_for(s->run(init, password_file));
  // The password file goes before the status check, so a failed init leaves it behind no longer
  // than a successful one.
  fs::remove(password_file);
  if (status != 0) fail("init exited with " + std::to_string(status) + ": " + s->log());
  return s;
}

void ServerProcess::join(const ServerProcess& first) {
  // An empty location means the first keeps that part in its data folder, so the second names it
  // explicitly, for example "sqlite:" plus the first's data/meta.db path.
  metadata_ = first.metadata_.empty() ? "sqlite:" + (first.data_dir() / "meta.db").string() : first.metadata_;
  chunks_ = first.chunks_.empty() ? "dir:" + (first.data_dir() / "chunks").string() : first.chunks_;
  admin_name = first.admin_name;
  admin_email = first.admin_email;
  admin_password = first.admin_password;
  // As an operator would: the data folder made private, the key copied from the first server.
  fs::create_directories(data_dir());
  // owner_all replaces the folder's permissions, leaving mode 0700.
  fs::permissions(data_dir(), fs::perms::owner_all);
  // With default options copy_file throws if the first has no photo.key or the target already
  // exists.
  fs::copy_file(first.data_dir() / "photo.key", data_dir() / "photo.key");
  fs::permissions(data_dir() / "photo.key", fs::perms::owner_read | fs::perms::owner_write);
}

std::vector<std::string> ServerProcess::storage_args() const {
  std::vector<std::string> args;
  if (!metadata_.empty()) args.insert(args.end(), {"--metadata", metadata_});
  if (!chunks_.empty()) args.insert(args.end(), {"--chunks", chunks_});
  return args;
}

ServerProcess::~ServerProcess() {
  if (running()) kill();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

pid_t ServerProcess::run(const std::vector<std::string>& args, const fs::path& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log_path = (dir_ / "server.log").string();
  const std::string input_path = input.empty() ? std::string("/dev/null") : input.string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_path.c_str(), O_RDONLY, 0);
  // O_APPEND makes every run's output pile up in one log, which the offset in start relies on.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Runs after the open above, so standard error goes to the same log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The test's own sockets and files stay with the test.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  const std::string program = options_.program.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_text's strings, so argv_text must stay alive until posix_spawn returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawned).
  if (spawned != 0) fail("cannot run " + program + ": " + std::strerror(spawned));
  return pid;
}

void ServerProcess::start() {
  if (running()) fail("already running");
  // Earlier runs' output stays in the log, so the search for the listening line starts after it.
  const std::size_t offset = log().size();
  // On the first start port_ and web_port_ are 0, asking for free ports; afterwards they hold the
  // ports read from the log, so a restart reuses them.
  std::vector<std::string> args{"serve",
                                "--data",
                                data_dir().string(),
                                "--cert",
                                (dir_ / "certs" / "cert.pem").string(),
                                "--key",
                                (dir_ / "certs" / "key.pem").string(),
                                "--listen",
                                "127.0.0.1:" + std::to_string(port_),
                                "--http-listen",
                                "127.0.0.1:" + std::to_string(web_port_)};
  // Tests store little: a small watermark keeps them from failing on a machine whose disk is
  // merely fuller than a real server's would be.
  if (std::find(options_.serve_args.begin(), options_.serve_args.end(), "--min-free") == options_.serve_args.end())
    args.insert(args.end(), {"--min-free", "64M"});
  // Storage arguments come before serve_args, so anything a test adds follows them.
  for (const std::string& arg : storage_args()) args.push_back(arg);
  args.insert(args.end(), options_.serve_args.begin(), options_.serve_args.end());
  pid_ = run(args, {});
  wait_until_listening(offset);
}

void ServerProcess::wait_until_listening(std::size_t offset) {
  const std::string marker = "listening on 127.0.0.1:";
  const std::string web_marker = "on https port ";
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = log();
    // Searches from offset only, so a listening line from an earlier run is never taken for this
    // one.
    if (auto at = text.find(marker, offset); at != std::string::npos) {
      // The web face starts first and says on which port.
      if (auto web = text.find(web_marker, offset); web != std::string::npos)
        web_port_ = static_cast<std::uint16_t>(std::stoul(text.substr(web + web_marker.size())));
      if (auto end = text.find('\n', at); end != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoul(text.substr(at + marker.size(), end - at - marker.size())));
        return;
      }
    }
    int status = 0;
    // WNOHANG checks without blocking; an ended serve is reaped here and reported with its output
    // since offset.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      fail("serve ended before listening: " + text.substr(offset));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Killed before throwing, so no serve outlives a failed start.
  kill();
  fail("serve did not listen within " + std::to_string(START_TIMEOUT.count()) + " s");
}

void ServerProcess::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  // Reaping leaves no zombie and makes the pid safe to forget.
  wait_for(pid_);
  pid_ = -1;
}

int ServerProcess::stop() {
  if (!running()) return -1;
  ::kill(pid_, SIGTERM);
  // A server ended by the signal itself reports 143 (128 + 15).
  const int status = wait_for(pid_);
  pid_ = -1;
  return status;
}

std::string ServerProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ServerProcess::web_url() const { return "https://localhost:" + std::to_string(web_port_); }

ConnectOptions ServerProcess::connect_options() const {
  ConnectOptions o;
  o.transport.extra_ca_pem = ca_pem_;
  return o;
}

std::string ServerProcess::log() const { return read_text(dir_ / "server.log"); }

long ServerProcess::peak_rss_kib() const {
  // When nothing runs, pid_ is -1 and /proc/-1/status does not open, so the loop reads nothing and
  // -1 is returned.
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // strtol skips the spaces after "VmHWM:" and stops at " kB", so "VmHWM:   5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace kelvo::testing
