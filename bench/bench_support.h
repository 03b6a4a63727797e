// What the benchmarks share: a clock reading, a stop for a failed call, and seeded random files.
//
//   const auto start = Clock::now();
//   must(net::block_on(connection->put_file(file, "bench/blob", nullptr)));
//   std::printf("%.2f s\n", seconds_since(start));
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/connection/kelvo_error.h"

namespace kelvo::bench {

using Clock = std::chrono::steady_clock;

// seconds_since is the time from `t` to now.
inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// must is the value of `r`, or ends the benchmark with its error: a run with a failed call
// measures nothing.
template <typename T>
T must(KelvoResult<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// make_random_file writes `bytes` bytes drawn from a generator seeded with `seed` to `path`.
inline void make_random_file(const std::filesystem::path& path, std::size_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  std::mt19937_64 rng(seed);
  for (std::size_t done = 0; done < bytes; done += 1 << 20) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              std::streamsize(std::min<std::size_t>(1 << 20, bytes - done)));
  }
}

}  // namespace kelvo::bench
