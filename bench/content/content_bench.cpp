// Hashing and file chunking, each reported as a ratio to `openssl speed -evp sha256` on 4 MiB blocks
// measured in the same run ("vs_openssl": 1.0 means as fast as OpenSSL's own loop).
//
//   build/bench/content/bench_content [--benchmark_filter=...]
//   KELVO_BENCH_FILE_MIB=1024 sets the size of the file chunked (default 1024).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/content/chunk.h"
#include "core/content/reader.h"

namespace kelvo {
namespace {

double openssl_bytes_per_second = 0;

// measure_openssl runs `openssl speed` once and returns its SHA-256 rate on 4 MiB blocks.
double measure_openssl() {
  FILE* p = ::popen("openssl speed -seconds 3 -evp sha256 -bytes 4194304 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[256];
  double kbytes = 0;
  while (std::fgets(line, sizeof line, p)) {
    if (std::sscanf(line, "sha256 %lfk", &kbytes) == 1 || std::sscanf(line, "SHA256 %lfk", &kbytes) == 1) break;
  }
  ::pclose(p);
  return kbytes * 1000;
}

using Clock = std::chrono::steady_clock;

// report records the throughput of `bytes` processed since `start` and its ratio to OpenSSL.
void report(benchmark::State& state, std::int64_t bytes, Clock::time_point start) {
  state.SetBytesProcessed(bytes);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (openssl_bytes_per_second > 0 && seconds > 0)
    state.counters["vs_openssl"] = double(bytes) / seconds / openssl_bytes_per_second;
}

void BM_hash_chunk(benchmark::State& state) {
  std::vector<std::uint8_t> chunk(CHUNK_SIZE, 0x5a);
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(hash_chunk(chunk));
  report(state, std::int64_t(state.iterations()) * std::int64_t(CHUNK_SIZE), start);
}
BENCHMARK(BM_hash_chunk)->Unit(benchmark::kMillisecond)->MinTime(2);

// A file of `mib` MiB of varied bytes, written once and kept in the page cache by the reads.
std::string make_file(std::size_t mib) {
  std::string path = "/tmp/kelvo-bench-chunking.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::uint8_t> block(1 << 20);
  for (std::size_t i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<std::uint8_t>(i * 131 + j * 7 + (j >> 9));
    if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) std::abort();
  }
  ::close(fd);
  return path;
}

void BM_manifest_from_reader(benchmark::State& state) {
  const char* env = std::getenv("KELVO_BENCH_FILE_MIB");
  const std::size_t mib = env ? std::strtoul(env, nullptr, 10) : 1024;
  const std::string path = make_file(mib);
  std::int64_t bytes = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    auto m = manifest_from_reader("bench", 0, fd);
    ::close(fd);
    if (!m) state.SkipWithError(m.error().text.c_str());
    bytes += std::int64_t(mib) << 20;
  }
  report(state, bytes, start);
  ::unlink(path.c_str());
}
BENCHMARK(BM_manifest_from_reader)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  kelvo::openssl_bytes_per_second = kelvo::measure_openssl();
  std::printf("openssl speed -evp sha256 (4 MiB blocks): %.0f MB/s\n", kelvo::openssl_bytes_per_second / 1e6);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
