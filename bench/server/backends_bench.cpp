// bench_server_backends: the real kelvo-server over each storage engine the environment offers,
// against the embedded one (SQLite and a chunk folder in the data folder), in the same run:
//
//   upload    one client puts a file of fresh content (MiB/s)
//   download  the same client gets it back, every chunk verified (MiB/s)
//   listing   100,000 keys under one prefix, fetched page by page (seconds)
//
// The engines come from scripts/with-postgres (PostgreSQL metadata) and scripts/with-s3 (chunks
// in an S3-compatible bucket); with both, four servers run: embedded, PostgreSQL, S3, and both.
// Rounds visit the servers in turn, each round starting from a different one, and every figure
// is the median of its rounds.
//
//   scripts/with-postgres scripts/with-s3 build/bench/server/bench_server_backends [rounds] [MiB]
//
// rounds defaults to 5 (at least 5), MiB (per upload) to 64. Client files live in
// KELVO_BENCH_DIR (default /dev/shm).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/connection/kelvo_connection.h"
#include "core/net/runtime.h"
#include "server/store/store.h"
#include "tests/support/server_process.h"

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

struct Backend {
  std::string name;
  std::unique_ptr<ServerProcess> server;
  KelvoConnection::Ptr connection;
  std::map<std::string, std::vector<double>> figures;
};

[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// fill_listing puts the keys straight into the stopped server's store, one commit after another
// (commits of one account all update its row of use, so parallel ones would only conflict):
// empty objects, as folder markers are.
void fill_listing(const ServerProcess& server) {
  server::StoreOptions options;
  options.dir = server.data_dir();
  options.metadata = server.metadata();
  options.chunks = server.chunks();
  auto store = server::Store::open(options);
  if (!store) stop(to_string(store.error()));
  const server::Account admin{server.admin_name, server.admin_email, true};
  for (std::size_t i = 0; i < LISTING_KEYS; ++i) {
    Manifest m;
    m.key = "admin/listing/" + std::to_string(1000000 + i) + "/";
    if (auto done = (*store)->objects().commit(admin, m); !done) stop(to_string(done.error()));
  }
}

Backend make_backend(std::string name, bool embedded_metadata, bool embedded_chunks) {
  ServerProcessOptions options;
  options.embedded_metadata = embedded_metadata;
  options.embedded_chunks = embedded_chunks;
  Backend b{std::move(name), ServerProcess::create(options), nullptr, {}};
  const auto start = Clock::now();
  fill_listing(*b.server);
  std::printf("%-22s %zu keys stored in %.1f s\n", b.name.c_str(), LISTING_KEYS, seconds_since(start));
  std::fflush(stdout);
  b.server->start();
  b.connection = must(net::block_on(KelvoConnection::login(b.server->address(), b.server->admin_email,
                                                           b.server->admin_password, b.server->connect_options())));
  return b;
}

// round puts, gets and lists once on `b`, with content no earlier round sent.
void round(Backend& b, const fs::path& files, std::size_t mib, std::uint64_t seed) {
  const fs::path up = files / ("up-" + std::to_string(seed));
  const fs::path down = files / "down";
  make_random_file(up, mib << 20, seed);
  const std::string key = "admin/bench/" + std::to_string(seed);

  auto start = Clock::now();
  must(net::block_on(b.connection->put_file(up.string(), key, nullptr)));
  b.figures["upload MiB/s"].push_back(double(mib) / seconds_since(start));
  start = Clock::now();
  must(net::block_on(b.connection->get_file(key, down.string(), nullptr)));
  b.figures["download MiB/s"].push_back(double(mib) / seconds_since(start));
  if (fs::file_size(down) != fs::file_size(up)) stop("the download is not the upload");
  fs::remove(up);
  fs::remove(down);

  start = Clock::now();
  auto keys = must(net::block_on(b.connection->list("admin/listing/")));
  b.figures["listing 100k s"].push_back(seconds_since(start));
  if (keys.size() != LISTING_KEYS) stop("listed " + std::to_string(keys.size()) + " keys");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const std::vector<Backend>& backends, int rounds) {
  const char* columns[] = {"upload MiB/s", "download MiB/s", "listing 100k s"};
  std::printf("\nmedians of %d interleaved rounds; in brackets, against the embedded server\n", rounds);
  std::printf("%-22s", "backend");
  for (const char* c : columns) std::printf(" %24s", c);
  std::printf("\n");
  const Backend& embedded = backends.front();
  for (const Backend& b : backends) {
    std::printf("%-22s", b.name.c_str());
    for (const char* c : columns) {
      const double value = median(b.figures.at(c));
      const double ratio = value / median(embedded.figures.at(c));
      std::printf(" %15.2f (%5.2fx)", value, ratio);
    }
    std::printf("\n");
  }
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  using namespace kelvo;
  const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const char* base = std::getenv("KELVO_BENCH_DIR");
  const fs::path files = fs::path(base ? base : "/dev/shm") / "kelvo-bench-backends";
  fs::create_directories(files);

  const bool postgres = std::getenv("KELVO_TEST_METADATA") != nullptr;
  const bool s3 = std::getenv("KELVO_TEST_CHUNKS") != nullptr;
  std::vector<Backend> backends;
  backends.push_back(make_backend("sqlite + folder", true, true));
  if (postgres) backends.push_back(make_backend("postgresql + folder", false, true));
  if (s3) backends.push_back(make_backend("sqlite + s3", true, false));
  if (postgres && s3) backends.push_back(make_backend("postgresql + s3", false, false));
  if (backends.size() == 1) std::printf("no engine in the environment: run under scripts/with-postgres or with-s3\n");

  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < backends.size(); ++i) {
      Backend& b = backends[(r + i) % backends.size()];
      round(b, files, mib, 1000 * (r + 1) + (r + i) % backends.size());
    }
    std::printf("round %d of %d done\n", r + 1, rounds);
    std::fflush(stdout);
  }
  report(backends, rounds);
  backends.clear();
  fs::remove_all(files);
  return 0;
}
