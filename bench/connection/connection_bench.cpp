// Transfers through KelvoConnection against an in-process reference server on loopback, each as
// a ratio to `sha256sum` of the same file in the same run (the work every upload must do once):
//
//   upload    1 GiB of new data
//   reupload  the same file again: the server holds every chunk, nothing is sent
//   download  the file back, every chunk verified
//
//   bench_connection [MiB]              (default 1024; files and server data in KELVO_BENCH_DIR, default /dev/shm)
//   bench_connection --peak-rss [MiB]   upload only, then print the process's peak resident memory
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "core/net/runtime.h"
#include "tests/support/reference_server.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::make_random_file;
using bench::must;
using bench::seconds_since;

double time_command(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(start);
}

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  using namespace kelvo;
  bool peak_only = argc > 1 && std::string(argv[1]) == "--peak-rss";
  const int size_arg = peak_only ? 2 : 1;
  const std::size_t mib = argc > size_arg ? std::strtoul(argv[size_arg], nullptr, 10) : (peak_only ? 4096 : 1024);
  const char* env_dir = std::getenv("KELVO_BENCH_DIR");
  const fs::path dir = env_dir ? env_dir : "/dev/shm";
  const fs::path file = dir / "kelvo-bench-transfer.bin";
  const fs::path back = dir / "kelvo-bench-transfer.out";

  make_random_file(file, mib << 20, 42);
  testing::ReferenceServerOptions options;
  options.base_dir = dir;
  auto server = testing::ReferenceServer::start(options);
  auto connection = must(net::block_on(KelvoConnection::login(server->address(), server->admin_email,
                                                              server->admin_password, server->connect_options())));
  const double bytes = double(mib) * (1 << 20);
  auto start = Clock::now();
  must(net::block_on(connection->put_file(file.string(), "admin/bench.bin", nullptr)));
  const double upload = seconds_since(start);
  if (peak_only) {
    std::printf("upload of %zu MiB: %.2f s, peak resident memory of the process (client and server): %ld MiB\n", mib,
                upload, peak_rss_mib());
    fs::remove(file);
    return 0;
  }
  const double sha = time_command("sha256sum " + file.string() + " > /dev/null");
  start = Clock::now();
  must(net::block_on(connection->put_file(file.string(), "admin/bench-again.bin", nullptr)));
  const double reupload = seconds_since(start);
  start = Clock::now();
  must(net::block_on(connection->get_file("admin/bench.bin", back.string(), nullptr)));
  const double download = seconds_since(start);

  std::printf("%-10s %10s %10s %14s\n", "transfer", "seconds", "MB/s", "vs sha256sum");
  auto row = [&](const char* name, double s) {
    std::printf("%-10s %10.2f %10.0f %13.2fx\n", name, s, bytes / s / 1e6, sha / s);
  };
  row("sha256sum", sha);
  row("upload", upload);
  row("reupload", reupload);
  row("download", download);
  std::printf("peak resident memory (client and server): %ld MiB\n", peak_rss_mib());
  fs::remove(file);
  fs::remove(back);
  return 0;
}
