// The real kelvo-server (a child process, with a real server's password cost) under abuse,
// each scenario against its reference in the same run, five runs interleaved, medians reported:
//
//   sign-in   a real user's password sign-ins (from an address it has signed in from before)
//             while nothing else happens, then while 500 password guesses a second arrive from
//             50 other addresses, half of them at the user's e-mail: the 99th percentile of the
//             user's sign-in time (target: at most 2 s)
//   unread    8 connections of one account each asking for 64 chunk downloads on streams that
//             take 64 KiB and are never read: the server's resident memory, against the same
//             server with the same data before (target: at most 200 MiB)
//
//   bench_server_abuse [runs]      (default 5)
//
// The guesses come from two processes of this program (--guess), each with its own network
// thread; how many a second they manage on the machine is printed beside the result.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/client/client.h"
#include "core/connection/kelvo_connection.h"
#include "core/net/client_endpoint.h"
#include "core/net/message_stream.h"
#include "core/net/runtime.h"
#include "core/wire/frame.h"
#include "server/protocol/server.h"
#include "tests/support/server_process.h"
#include "tests/support/stream_server.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::must;
using bench::seconds_since;
using testing::ServerProcess;

constexpr int GUESSES_PER_SECOND = 500;
constexpr int GUESSING_ADDRESSES = 50;
// GUESSING_PROCESSES share the guessing: one process's network thread cannot make 500
// handshakes a second on this machine.
constexpr int GUESSING_PROCESSES = 2;
constexpr int GUESSING_SECONDS = 9;
constexpr int USER_SIGN_INS = 12;

// failed_sign_ins counts the user's sign-ins that failed (each also counts its time).
int failed_sign_ins = 0;

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

asio::ip::udp::endpoint endpoint_of(const ServerProcess& server) {
  const std::string address = server.address();
  return {asio::ip::make_address("127.0.0.1"),
          static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)))};
}

// rss_mib is the process's resident memory now.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile_99(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// Guesser sends `rate` wrong password sign-ins a second until stopped, each on a connection of
// its own from one of its addresses (127.0.0.<first> on).
class Guesser {
 public:
  Guesser(asio::ip::udp::endpoint target, const std::string& ca_pem, std::string victim, int first, int rate)
      : target_(target), victim_(std::move(victim)), rate_(rate) {
    // One client endpoint per address, made once: making one loads the trusted roots, which
    // would cost the guesser more than each guess costs the server.
    for (int i = 0; i < GUESSING_ADDRESSES / GUESSING_PROCESSES; ++i) {
      net::ClientOptions options;
      options.extra_ca_pem = ca_pem;
      options.local_address = asio::ip::make_address(loopback(first + i));
      options.handshake_timeout = std::chrono::seconds(5);
      auto endpoint = net::client_endpoint(options);
      if (!endpoint) {
        std::fprintf(stderr, "bench: %s\n", endpoint.error().text.c_str());
        std::exit(1);
      }
      endpoints_.push_back(std::move(*endpoint));
    }
    asio::co_spawn(net::io_executor(), pace(), asio::detached);
  }
  ~Guesser() {
    stopping_ = true;
    while (running_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  long sent() const { return sent_; }

 private:
  asio::awaitable<void> pace() {
    ++running_;
    asio::steady_timer tick(net::io_executor());
    const auto start = Clock::now();
    for (long n = 0; !stopping_; ++n) {
      tick.expires_at(start + std::chrono::microseconds(1'000'000 / rate_) * n);
      co_await tick.async_wait(asio::use_awaitable);
      if (running_ < 400) asio::co_spawn(net::io_executor(), guess(n), asio::detached);
    }
    --running_;
  }

  asio::awaitable<void> guess(long n) {
    ++running_;
    ++sent_;
    const std::shared_ptr<net::ClientEndpoint> endpoint = endpoints_[static_cast<std::size_t>(n) % endpoints_.size()];
    const std::string email = n % 2 == 0 ? victim_ : "guess" + std::to_string(n) + "@example.org";
    const auto start = Clock::now();
    auto connection = co_await endpoint->connect(target_, "127.0.0.1");
    std::string outcome = "not connected";
    if (connection) {
      auto control = co_await (*connection)->open_stream();
      const Message hello = msg::Hello{0, {}, 16, login_auth(email, "a wrong guess")};
      outcome = "no answer";
      if (control && co_await send_message(*control, hello)) {
        auto reply = co_await recv_message(*control);
        if (reply && *reply && std::holds_alternative<msg::Error>(**reply))
          outcome = std::to_string(std::get<msg::Error>(**reply).code);
      }
      (*connection)->close();
    } else {
      outcome = connection.error().text;
    }
    if (std::getenv("KELVO_BENCH_VERBOSE"))
      std::fprintf(stderr, "guess %ld: %s after %.2f s\n", n, outcome.c_str(), seconds_since(start));
    --running_;
  }

  asio::ip::udp::endpoint target_;
  std::string victim_;
  int rate_;
  std::vector<std::shared_ptr<net::ClientEndpoint>> endpoints_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> running_{0};
  std::atomic<long> sent_{0};
};

// run_guesser is the body of a guessing process: guess for GUESSING_SECONDS, then print how many
// guesses it sent.
int run_guesser(std::uint16_t port, const fs::path& ca_file, const std::string& victim, int first, int rate) {
  std::ifstream ca(ca_file);
  const std::string ca_pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  long sent = 0;
  {
    Guesser guesser({asio::ip::make_address("127.0.0.1"), port}, ca_pem, victim, first, rate);
    std::this_thread::sleep_for(std::chrono::seconds(GUESSING_SECONDS));
    sent = guesser.sent();
  }
  std::printf("%ld\n", sent);
  return 0;
}

// user_sign_ins times the real user's sign-ins, one every 300 ms, from its usual address.
std::vector<double> user_sign_ins(const ServerProcess& server) {
  ConnectOptions options = server.connect_options();
  options.transport.local_address = asio::ip::make_address(loopback(1));
  std::vector<double> seconds;
  for (int i = 0; i < USER_SIGN_INS; ++i) {
    const auto start = Clock::now();
    auto c =
        net::block_on(KelvoConnection::login(server.address(), server.admin_email, server.admin_password, options));
    seconds.push_back(seconds_since(start));
    if (!c) {
      std::fprintf(stderr, "bench: the user's sign-in failed after %.2f s: %s\n", seconds.back(),
                   c.error().message.c_str());
      ++failed_sign_ins;
    }
    c = std::unexpected(KelvoError::other("dropped"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return seconds;
}

void sign_in_scenario(const fs::path& base, int runs) {
  testing::ServerProcessOptions options;
  options.base_dir = base;
  auto server = ServerProcess::create(options);
  server->start();
  (void)user_sign_ins(*server);  // the user's address becomes a known one
  std::vector<double> quiet, flooded;
  long guesses = 0;
  double flood_seconds = 0;
  for (int run = 0; run < runs; ++run) {
    quiet.push_back(percentile_99(user_sign_ins(*server)));
    const auto start = Clock::now();
    std::vector<pid_t> guessers;
    std::vector<fs::path> counts;
    for (int p = 0; p < GUESSING_PROCESSES; ++p) {
      counts.push_back(base / ("kelvo-bench-guesses-" + std::to_string(p)));
      const int first = 2 + p * GUESSING_ADDRESSES / GUESSING_PROCESSES;
      guessers.push_back(bench::spawn_self(
          {"--guess", std::to_string(endpoint_of(*server).port()), server->ca_file().string(), server->admin_email,
           std::to_string(first), std::to_string(GUESSES_PER_SECOND / GUESSING_PROCESSES)},
          counts.back()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    flooded.push_back(percentile_99(user_sign_ins(*server)));
    for (std::size_t p = 0; p < guessers.size(); ++p) {
      int status = 0;
      ::waitpid(guessers[p], &status, 0);
      std::ifstream count(counts[p]);
      long sent = 0;
      count >> sent;
      guesses += sent;
      fs::remove(counts[p]);
    }
    flood_seconds += seconds_since(start);
    std::fprintf(stderr, "done: sign-in run %d\n", run + 1);
  }
  std::printf("%-34s %12.3f %12.3f %10s   (%.0f guesses/s offered, %d sign-ins failed)\n", "user sign-in p99, s",
              median(quiet), median(flooded), "<= 2", guesses / flood_seconds, failed_sign_ins);
}

// hold_unread opens up to `streams` chunk downloads on `connection` and never reads them.
asio::awaitable<void> hold_unread(std::shared_ptr<net::Connection> connection, std::vector<ChunkHash> chunks,
                                  int streams, std::shared_ptr<std::vector<net::Stream>> held,
                                  std::shared_ptr<std::atomic<int>> opened) {
  for (int i = 0; i < streams; ++i) {
    auto open = [](std::shared_ptr<net::Connection> c, ChunkHash hash, std::shared_ptr<std::vector<net::Stream>> keep,
                   std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
      auto stream = co_await c->open_stream();
      if (!stream) co_return;
      const Message get = msg::ChunkGet{hash};
      if (!co_await send_message(*stream, get)) co_return;
      ++*count;
      keep->push_back(std::move(*stream));
    };
    asio::co_spawn(net::io_executor(), open(connection, chunks[i % chunks.size()], held, opened), asio::detached);
  }
  co_return;
}

void unread_scenario(const fs::path& base, int runs) {
  std::vector<double> before, during;
  int opened_total = 0;
  for (int run = 0; run < runs; ++run) {
    testing::ServerProcessOptions options;
    options.base_dir = base;
    auto server = ServerProcess::create(options);
    server->start();
    auto admin = must(net::block_on(KelvoConnection::login(server->address(), server->admin_email,
                                                           server->admin_password, server->connect_options())));
    const fs::path file = base / "kelvo-bench-unread";
    bench::make_random_file(file, 16 * CHUNK_SIZE, 11);
    must(net::block_on(admin->put_file(file.string(), "admin/unread", nullptr)));
    fs::remove(file);
    std::vector<ChunkHash> chunks;
    for (const ChunkRef& ref : must(net::block_on(admin->manifest("admin/unread"))).chunks) chunks.push_back(ref.hash);
    admin.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    before.push_back(rss_mib(server->pid()));

    net::ClientOptions tight = server->connect_options().transport;
    tight.stream_window = 64 * 1024;
    auto held = std::make_shared<std::vector<net::Stream>>();
    auto opened = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<net::Connection>> connections;
    for (int c = 0; c < 8; ++c) {
      auto connect = [&]() -> asio::awaitable<std::shared_ptr<net::Connection>> {
        auto connection = co_await test::connect(tight, endpoint_of(*server), "127.0.0.1");
        if (!connection) co_return nullptr;
        auto control = co_await (*connection)->open_stream();
        const Message hello = msg::Hello{0, {}, 16, login_auth(server->admin_email, server->admin_password)};
        if (!control || !co_await send_message(*control, hello)) co_return nullptr;
        auto ack = co_await recv_message(*control);
        if (!ack || !*ack || !std::holds_alternative<msg::HelloAck>(**ack)) co_return nullptr;
        held->push_back(std::move(*control));
        co_return *connection;
      };
      auto connection = net::block_on(connect());
      if (!connection) {
        std::fprintf(stderr, "bench: a connection was refused\n");
        std::exit(1);
      }
      asio::co_spawn(net::io_executor(), hold_unread(connection, chunks, 64, held, opened), asio::detached);
      connections.push_back(std::move(connection));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    during.push_back(rss_mib(server->pid()));
    opened_total = *opened;
    for (auto& connection : connections) connection->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    net::block_on([held]() -> asio::awaitable<void> {
      held->clear();
      co_return;
    }());
    std::fprintf(stderr, "done: unread run %d\n", run + 1);
  }
  std::printf("%-34s %12.0f %12.0f %10s   (%d downloads held open)\n", "server resident memory, MiB", median(before),
              median(during), "<= 200", opened_total);
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  using namespace kelvo;
  if (argc == 7 && std::string(argv[1]) == "--guess")
    return run_guesser(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4], std::atoi(argv[5]),
                       std::atoi(argv[6]));
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* base_env = std::getenv("KELVO_BENCH_DIR");
  const fs::path base = base_env ? base_env : "/dev/shm";
  std::printf("%-34s %12s %12s %10s\n", "measure (median of runs)", "reference", "under abuse", "target");
  if (!std::getenv("KELVO_BENCH_SKIP_UNREAD")) unread_scenario(base, runs);
  sign_in_scenario(base, runs);
  return 0;
}
