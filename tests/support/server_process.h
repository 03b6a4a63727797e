// ServerProcess: the real `kelvo-server` program run as a child process over a fresh folder, set
// up exactly as an operator would (`dev-cert`, then `init` with the password on standard input),
// for tests that must kill it without warning or read what it logs, and for benchmarks that
// measure the server alone.
//
//   auto server = ServerProcess::create();                 // dev-cert and init, nothing running
//   server->start();                                        // serve; returns once it listens
//   auto c = net::block_on(KelvoConnection::login(server->address(), server->admin_email,
//                                                 server->admin_password, server->connect_options()));
//   server->kill();                                         // SIGKILL: a crash
//   server->start();                                        // same port, same data
//   EXPECT_THAT(server->log(), Not(HasSubstr(server->admin_password)));
//   auto b = ServerProcess::create({.join = server.get()});   // a second server, same storage
//
// Everything the program writes on standard output and standard error, over all its runs, goes to
// one log file. Failures to set up or start throw std::runtime_error (a test reports it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/connection/kelvo_connection.h"

namespace kelvo::testing {

struct ServerProcessOptions {
  // program is the kelvo-server executable; the build passes its path.
  std::filesystem::path program = KELVO_SERVER_PROGRAM;
  // base_dir holds the server's folder (benchmarks put it on a memory file system).
  std::filesystem::path base_dir = "/tmp";
  // serve_args are added to `kelvo-server serve` (e.g. "--parallelism", "4").
  std::vector<std::string> serve_args;
  // embedded_metadata and embedded_chunks keep that part in the data folder whatever engines the
  // environment names (test_backends.h): a benchmark compares engines with the embedded ones.
  bool embedded_metadata = false;
  bool embedded_chunks = false;
  // join makes a second server over the storage of a first: its metadata and chunks (in the
  // first's data folder when that keeps them), with a copy of its photo key, and no `init`.
  const class ServerProcess* join = nullptr;
};

class ServerProcess {
 public:
  static std::unique_ptr<ServerProcess> create(ServerProcessOptions options = {});
  // ~ServerProcess kills a running server and removes the folder.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // start runs `kelvo-server serve` and waits until it logs that it listens: on a free loopback
  // port the first time, on the same port afterwards.
  void start();
  // kill ends the server with SIGKILL and reaps it.
  void kill();
  // stop asks the server to end with SIGTERM and returns its exit status.
  int stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // address is "127.0.0.1:<port>".
  std::string address() const;
  // web_url is the base of the HTTPS face, "https://localhost:<port>" (its certificate is signed
  // by ca_file's authority).
  std::string web_url() const;
  std::uint16_t web_port() const { return web_port_; }
  // connect_options trust the server's development certificate authority.
  ConnectOptions connect_options() const;
  // ca_file is that authority's certificate (PEM), for programs given KELVO_EXTRA_CA_CERTS.
  std::filesystem::path ca_file() const { return dir_ / "certs" / "ca.pem"; }
  // data_dir is the server's data folder (meta.db, chunks/).
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  // storage_args are the options that name the server's storage besides --data (--metadata and
  // --chunks, as test_backends.h chose them), for every command run on its data folder.
  std::vector<std::string> storage_args() const;
  // metadata is what every command gets as --metadata ("" for the data folder's meta.db).
  const std::string& metadata() const { return metadata_; }
  // chunks is where the server keeps chunks (test_backends.h): "" for data_dir's chunks/, else
  // what every command gets as --chunks.
  const std::string& chunks() const { return chunks_; }
  // log is everything the program has written so far.
  std::string log() const;
  // peak_rss_kib is the running server's peak resident memory (VmHWM), in KiB.
  long peak_rss_kib() const;

  std::string admin_name = "admin";
  std::string admin_email = "admin@example.org";
  std::string admin_password = "correct horse battery staple";

 private:
  explicit ServerProcess(ServerProcessOptions options) : options_(std::move(options)) {}
  // run starts the program with `args`, standard input from `input` (empty: /dev/null) and its
  // output appended to the log; it returns the child's id.
  pid_t run(const std::vector<std::string>& args, const std::filesystem::path& input);
  // join takes the storage of `first` (ServerProcessOptions::join).
  void join(const ServerProcess& first);
  // wait_until_listening reads the log from `offset` until the "listening on" line appears.
  void wait_until_listening(std::size_t offset);

  ServerProcessOptions options_;
  std::filesystem::path dir_;
  // metadata_ is the --metadata of every command ("" for SQLite in the data folder).
  std::string metadata_;
  std::string chunks_;
  std::string ca_pem_;
  std::uint16_t port_ = 0;
  std::uint16_t web_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kelvo::testing
