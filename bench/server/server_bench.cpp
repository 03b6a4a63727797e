// The reference server measured alone: the real kelvo-server program runs as a child process
// (so its peak memory and CPU time are its own), driven by KelvoConnections.
//
//   upload   1 client, then 8 clients at once, each a process of its own (this program run with
//            --client) with its own connection and content; the server's data on a memory file
//            system (the server, not the disk), then on the real disk
//   listing  100,000 keys under one prefix, fetched page by page
//   held     4 connections each holding every stream it may open, each stream having announced a
//            4 MiB chunk and sent nothing more: what the server keeps in memory for them
//
//   bench_server [MiB]     total MiB uploaded per run (default 512)
//
// Client files live in KELVO_BENCH_DIR (default /dev/shm); the disk runs keep the server's data in
// KELVO_BENCH_DISK_DIR (default /var/tmp). Each scenario runs on a fresh server, whose peak
// resident memory (VmHWM) and CPU time are read from /proc when the scenario ends.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/client/client.h"
#include "core/net/message_stream.h"
#include "core/net/runtime.h"
#include "core/wire/chunk_header.h"
#include "server/protocol/server.h"
#include "server/store/store.h"
#include "tests/support/server_process.h"
#include "tests/support/stream_server.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::make_random_file;
using bench::must;
using bench::seconds_since;
using testing::ServerProcess;
using testing::ServerProcessOptions;

constexpr std::size_t LISTING_KEYS = 100000;

// server_cpu_seconds is the user and system time the server has used so far.
double server_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

struct Row {
  std::string scenario, where;
  int clients = 0;
  double mib = 0, seconds = 0, rate = 0;
  std::string unit;
  double server_cpu = 0;
  long server_rss_mib = 0;
};

KelvoConnection::Ptr login(const ServerProcess& server) {
  return must(net::block_on(
      KelvoConnection::login(server.address(), server.admin_email, server.admin_password, server.connect_options())));
}

// run_client is the body of one client process: sign in with the token in KELVO_BENCH_TOKEN,
// upload `file`, and print when the upload started and ended on the steady clock, which all
// processes share.
int run_client(const std::string& address, const fs::path& ca_file, const fs::path& file, const std::string& key) {
  ConnectOptions options;
  std::ifstream ca(ca_file);
  options.transport.extra_ca_pem.assign(std::istreambuf_iterator<char>(ca), {});
  const char* token = std::getenv("KELVO_BENCH_TOKEN");
  auto c = must(net::block_on(KelvoConnection::connect(address, token ? token : "", options)));
  const auto start = Clock::now();
  must(net::block_on(c->put_file(file.string(), key, nullptr)));
  const auto end = Clock::now();
  std::printf("%lld %lld\n", static_cast<long long>(start.time_since_epoch().count()),
              static_cast<long long>(end.time_since_epoch().count()));
  return 0;
}

// upload runs `clients` client processes at once, each uploading its own content; the rate is
// all their bytes over the time from the first upload's start to the last one's end.
Row upload(const fs::path& client_dir, const fs::path& server_base, int clients, std::size_t total_mib) {
  ServerProcessOptions options;
  options.base_dir = server_base;
  auto server = ServerProcess::create(options);
  server->start();
  const std::string token = login(*server)->granted_token().value_or("");
  const fs::path ca_file = client_dir / "kelvo-bench-ca.pem";
  std::ofstream(ca_file) << server->connect_options().transport.extra_ca_pem;
  const std::size_t per_client = total_mib * (1 << 20) / std::size_t(clients);
  std::vector<fs::path> files, outputs;
  for (int i = 0; i < clients; ++i) {
    files.push_back(client_dir / ("kelvo-bench-server-" + std::to_string(i) + ".bin"));
    outputs.push_back(client_dir / ("kelvo-bench-server-" + std::to_string(i) + ".out"));
    make_random_file(files.back(), per_client, 1000 + i);
  }
  const double cpu_before = server_cpu_seconds(server->pid());
  std::vector<pid_t> running;
  for (int i = 0; i < clients; ++i)
    running.push_back(bench::spawn_self(
        {"--client", server->address(), ca_file.string(), files[i].string(), "admin/bench-" + std::to_string(i)},
        outputs[i], {"KELVO_BENCH_TOKEN=" + token}));
  long long first_start = LLONG_MAX, last_end = 0;
  for (int i = 0; i < clients; ++i) {
    int status = 0;
    ::waitpid(running[i], &status, 0);
    long long started = 0, ended = 0;
    std::ifstream(outputs[i]) >> started >> ended;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ended == 0) {
      std::fprintf(stderr, "bench: client %d failed\n", i);
      std::exit(1);
    }
    first_start = std::min(first_start, started);
    last_end = std::max(last_end, ended);
  }
  Row row{
      "upload", server_base.string(), clients, double(total_mib), double(last_end - first_start) / 1e9, 0, "MB/s", 0,
      0};
  row.rate = double(per_client) * clients / row.seconds / 1e6;
  row.server_cpu = server_cpu_seconds(server->pid()) - cpu_before;
  row.server_rss_mib = server->peak_rss_kib() / 1024;
  for (const auto& f : files) fs::remove(f);
  for (const auto& f : outputs) fs::remove(f);
  fs::remove(ca_file);
  return row;
}

Row listing(const fs::path& server_base) {
  ServerProcessOptions options;
  options.base_dir = server_base;
  auto server = ServerProcess::create(options);
  {
    // The keys go straight into the stopped server's store: empty objects, as folder markers are.
    server::StoreOptions store_options;
    store_options.dir = server->data_dir();
    auto store = server::Store::open(store_options);
    if (!store) {
      std::fprintf(stderr, "bench: %s\n", to_string(store.error()).c_str());
      std::exit(1);
    }
    const server::Account admin{server->admin_name, server->admin_email, true};
    for (std::size_t i = 0; i < LISTING_KEYS; ++i) {
      Manifest m;
      m.key = "admin/listing/" + std::to_string(1000000 + i) + "/";
      if (auto done = (*store)->objects().commit(admin, m); !done) {
        std::fprintf(stderr, "bench: %s\n", to_string(done.error()).c_str());
        std::exit(1);
      }
    }
  }
  server->start();
  auto c = login(*server);
  const double cpu_before = server_cpu_seconds(server->pid());
  const auto start = Clock::now();
  auto keys = must(net::block_on(c->list("admin/listing/")));
  Row row{"listing " + std::to_string(keys.size()) + " keys",
          server_base.string(),
          1,
          0,
          seconds_since(start),
          0,
          "keys/s",
          0,
          0};
  if (keys.size() != LISTING_KEYS) std::fprintf(stderr, "bench: listed %zu keys\n", keys.size());
  row.rate = double(keys.size()) / row.seconds;
  row.server_cpu = server_cpu_seconds(server->pid()) - cpu_before;
  row.server_rss_mib = server->peak_rss_kib() / 1024;
  return row;
}

// held_headers: `connections` signed-in clients each fill their stream allowance with chunk
// headers that declare 4 MiB and then send nothing; the server's resident memory is read while
// they wait. The server should hold next to nothing for content that never came.
Row held_headers(const fs::path& server_base, int connections) {
  ServerProcessOptions options;
  options.base_dir = server_base;
  auto server = ServerProcess::create(options);
  server->start();
  const auto port = static_cast<std::uint16_t>(std::stoul(server->address().substr(server->address().rfind(':') + 1)));
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  auto hold = [](net::ClientOptions options, asio::ip::udp::endpoint target, std::string email, std::string password,
                 std::vector<net::Stream>& held) -> asio::awaitable<std::shared_ptr<net::Connection>> {
    auto connection = co_await test::connect(options, target, "127.0.0.1");
    if (!connection) co_return nullptr;
    auto control = co_await (*connection)->open_stream();
    const Message hello = msg::Hello{0, {}, 16, login_auth(email, password)};
    if (!control || !co_await send_message(*control, hello)) co_return nullptr;
    auto ack = co_await recv_message(*control);
    if (!ack || !*ack || !std::holds_alternative<msg::HelloAck>(**ack)) co_return nullptr;
    held.push_back(std::move(*control));
    const auto header = encode_chunk_header(ChunkHash{}, CHUNK_SIZE);
    for (std::uint64_t i = 1; i < server::streams_for(16); ++i) {
      auto stream = co_await (*connection)->open_stream();
      if (!stream || !co_await stream->write_all(header)) co_return nullptr;
      held.push_back(std::move(*stream));
    }
    co_return *connection;
  };
  std::vector<net::Stream> held;
  std::vector<std::shared_ptr<net::Connection>> kept;
  for (int i = 0; i < connections; ++i) {
    auto c = net::block_on(
        hold(server->connect_options().transport, target, server->admin_email, server->admin_password, held));
    if (!c) {
      std::fprintf(stderr, "bench: a holding connection failed\n");
      std::exit(1);
    }
    kept.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Row row{"4 MiB headers held",
          server_base.string(),
          connections,
          0,
          0,
          double(held.size() - connections),
          "streams",
          0,
          0};
  row.server_cpu = server_cpu_seconds(server->pid());
  row.server_rss_mib = server->peak_rss_kib() / 1024;
  return row;
}

void print(const std::vector<Row>& rows) {
  std::printf("%-22s %-12s %7s %7s %9s %12s %-6s %10s %14s\n", "scenario", "server data", "clients", "MiB", "seconds",
              "rate", "", "server CPU", "server peak MiB");
  for (const Row& r : rows) {
    std::printf("%-22s %-12s %7d %7.0f %9.2f %12.0f %-6s %9.2fs %14ld\n", r.scenario.c_str(), r.where.c_str(),
                r.clients, r.mib, r.seconds, r.rate, r.unit.c_str(), r.server_cpu, r.server_rss_mib);
  }
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  using namespace kelvo;
  if (argc == 6 && std::string(argv[1]) == "--client") return run_client(argv[2], argv[3], argv[4], argv[5]);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const char* client_env = std::getenv("KELVO_BENCH_DIR");
  const char* disk_env = std::getenv("KELVO_BENCH_DISK_DIR");
  const fs::path memory = client_env ? client_env : "/dev/shm";
  const fs::path disk = disk_env ? disk_env : "/var/tmp";

  std::vector<Row> rows;
  for (const fs::path& where : {memory, disk}) {
    for (int clients : {1, 8}) {
      rows.push_back(upload(memory, where, clients, mib));
      std::fprintf(stderr, "done: upload, %d clients, %s\n", clients, where.c_str());
    }
  }
  rows.push_back(listing(memory));
  rows.push_back(held_headers(memory, 4));
  print(rows);
  return 0;
}
