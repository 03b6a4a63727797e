// Encoding and decoding of a large listing page: a ListOk of 10,000 realistic keys, the biggest
// message a client reads routinely. Reports bytes and messages per second.
//
//   build/bench/wire/bench_wire [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/wire/frame.h"

namespace kelvo {
namespace {

constexpr int KEY_COUNT = 10'000;

// listing returns a page of keys shaped like a photo library: "alice/photos/2024/IMG_0001.jpg".
msg::ListOk listing() {
  static const char* const folders[] = {"photos/2024", "photos/2023/holiday", "documents/tax", "music/albums/live"};
  msg::ListOk page;
  page.keys.reserve(KEY_COUNT);
  char name[64];
  for (int i = 0; i < KEY_COUNT; ++i) {
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i + 1);
    page.keys.push_back("alice/" + std::string(folders[i % 4]) + "/" + name);
  }
  page.cursor = page.keys.back();
  return page;
}

void BM_encode_list_ok(benchmark::State& state) {
  const Message page = listing();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encode_frame(page);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void BM_decode_list_ok(benchmark::State& state) {
  const auto frame = encode_frame(listing());
  for (auto _ : state) {
    auto page = decode_frame(frame);
    if (!page) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frame.size() * state.iterations()));
}

void BM_round_trip_list_ok(benchmark::State& state) {
  const Message page = listing();
  for (auto _ : state) {
    auto back = decode_frame(encode_frame(page));
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_encode_list_ok)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_list_ok)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_round_trip_list_ok)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo

BENCHMARK_MAIN();
