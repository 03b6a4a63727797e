// kelvo-bench-listing: the listing behind the drive window's refresh (list every key, then stat
// each one) of an account with 10,000 files, timed two ways, interleaved, medians of the runs:
//
//   sequential  one stat after another, each waiting for its reply (how refresh listed before)
//   pipelined   RemoteCalls::listing, the function refresh runs: stats pipelined on the stream
//
//   kelvo-bench-listing                       a kelvo-server of its own on loopback
//   KELVO_PASSWORD=... KELVO_EXTRA_CA_CERTS=ca.pem kelvo-bench-listing --address 10.77.0.2:7443
//       --name localhost --email bench@example.org --sequential-keys 500     (bench/relay/refresh)
//
// The account is filled up to --keys files first (empty files, committed with pipelined
// PutManifest and CommitManifest). Through a slow path the sequential way over 10,000 keys takes
// minutes a run; --sequential-keys times it over the first keys only and scales it up, saying so.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/client/client.h"
#include "core/connection/kelvo_connection.h"
#include "core/content/manifest.h"
#include "core/net/client_endpoint.h"
#include "core/net/runtime.h"
#include "desktop/state/remote_calls.h"
#include "tests/support/server_process.h"

namespace kelvo {
namespace {

using bench::Clock;
using bench::must;
using bench::seconds_since;
using bench::sign_in;

// Session is one signed-in client, with the connection object the application would hold.
struct Session {
  std::shared_ptr<KelvoClient> client;
  KelvoConnection::Ptr connection;
};

Session open_session(const std::string& address, const std::string& name, const std::string& email,
                     const std::string& password, net::ClientOptions options) {
  const auto colon = address.rfind(':');
  const asio::ip::udp::endpoint server(asio::ip::make_address(address.substr(0, colon)),
                                       static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1))));
  auto client = must(net::block_on(sign_in(server, name, email, password, std::move(options))));
  return Session{client, std::make_shared<KelvoConnection>(client)};
}

// fill commits empty files until the account lists `keys` keys.
void fill(const Session& s, std::size_t keys) {
  const std::size_t have = must(net::block_on(s.connection->list(""))).size();
  if (have >= keys) return;
  const std::string base = s.client->home().value_or("bench") + "/refresh/f";
  auto key_of = [&](std::size_t i) {
    char number[16];
    std::snprintf(number, sizeof number, "%06zu", have + i);
    return base + number + ".txt";
  };
  bench::commit_empty_files(*s.client, keys - have, key_of);
}

// sequential lists and stats the first `limit` keys one after another; it returns the keys statted.
asio::awaitable<KelvoResult<std::size_t>> sequential(KelvoConnection::Ptr connection, std::size_t limit) {
  auto keys = co_await connection->list(std::string());
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  const std::size_t n = std::min(limit, keys->size());
  for (std::size_t i = 0; i < n; ++i) {
    auto stat = co_await connection->stat((*keys)[i]);
    if (!stat) co_return std::unexpected(std::move(stat.error()));
  }
  co_return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string joined(const std::vector<double>& v) {
  std::string s;
  for (double x : v) {
    char t[16];
    std::snprintf(t, sizeof t, "%s%.3f", s.empty() ? "" : " ", x);
    s += t;
  }
  return s;
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  using namespace kelvo;
  CLI::App app{"kelvo-bench-listing: the refresh's listing, sequential and pipelined"};
  std::string address, name = "localhost", email;
  std::size_t keys = 10'000, runs = 5, sequential_keys = 0;
  app.add_option("--address", address, "server IP:port; none: a kelvo-server of its own on loopback");
  app.add_option("--name", name, "name the server's certificate carries");
  app.add_option("--email", email, "account e-mail (with --address; the password in KELVO_PASSWORD)");
  app.add_option("--keys", keys, "files in the account");
  app.add_option("--runs", runs, "runs of each way, interleaved");
  app.add_option("--sequential-keys", sequential_keys, "time the sequential way over this many keys (0: all)");
  CLI11_PARSE(app, argc, argv);

  std::unique_ptr<testing::ServerProcess> own;
  Session s;
  if (address.empty()) {
    testing::ServerProcessOptions options;
    if (const char* dir = std::getenv("KELVO_BENCH_DIR"))
      options.base_dir = dir;
    else
      options.base_dir = "/dev/shm";
    own = testing::ServerProcess::create(options);
    own->start();
    s = open_session(own->address(), "localhost", own->admin_email, own->admin_password,
                     own->connect_options().transport);
  } else {
    const char* password = std::getenv("KELVO_PASSWORD");
    if (!password) {
      std::fputs("bench: KELVO_PASSWORD is not set\n", stderr);
      return 1;
    }
    s = open_session(address, name, email, password, {});
  }

  const auto fill_start = Clock::now();
  fill(s, keys);
  const std::size_t listed = must(net::block_on(s.connection->list(""))).size();
  std::fprintf(stderr, "account filled to %zu keys in %.1f s\n", listed, seconds_since(fill_start));
  const std::size_t seq_keys = sequential_keys == 0 ? listed : std::min(sequential_keys, listed);

  std::vector<double> seq, pipe;
  for (std::size_t r = 0; r < runs; ++r) {
    auto t = Clock::now();
    const std::size_t statted = must(net::block_on(sequential(s.connection, seq_keys)));
    seq.push_back(seconds_since(t) * double(listed) / double(statted));
    t = Clock::now();
    const auto got = must(net::block_on(RemoteCalls::listing(s.connection)));
    pipe.push_back(seconds_since(t));
    if (got.size() != listed) {
      std::fprintf(stderr, "bench: the listing has %zu keys, not %zu\n", got.size(), listed);
      return 1;
    }
    std::fprintf(stderr, "run %zu: sequential %.3f s, pipelined %.3f s\n", r + 1, seq.back(), pipe.back());
  }
  std::printf("listing of %zu keys (list, then the stat of every key), median of %zu interleaved runs\n", listed, runs);
  std::printf(
      "  sequential  %8.3f s   (runs: %s)%s\n", median(seq), joined(seq).c_str(),
      seq_keys < listed ? (" -- timed over the first " + std::to_string(seq_keys) + " keys, scaled up").c_str() : "");
  std::printf("  pipelined   %8.3f s   (runs: %s)\n", median(pipe), joined(pipe).c_str());
  std::printf("  ratio       %8.1f x\n", median(seq) / median(pipe));
  return 0;
}
