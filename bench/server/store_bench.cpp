// Storage benchmarks of the reference server, on the real file system (fsync included):
// - ListAll: a full paged listing of 100,000 keys, 1,000 keys a page;
// - Commit/N: committing a manifest of N already-stored chunks (one durable transaction each);
// - PutChunk: storing new 4 MiB chunks (verify, write, fsync, rename, record), 1 and 4 at once.
// The data directory is created under $KELVO_BENCH_DIR (default: the system's temporary folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "server/store/store.h"

namespace kelvo::server {
namespace {

constexpr int LISTED_KEYS = 100000;
constexpr std::size_t PAGE = 1000;

std::filesystem::path bench_dir() {
  const char* base = std::getenv("KELVO_BENCH_DIR");
  std::string pattern = ((base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                         "kelvo-store-bench-XXXXXX")
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Fixture: a fresh store with one account, removed at the end.
struct BenchStore {
  BenchStore() {
    options.dir = bench_dir();
    options.password_cost = PasswordCost::Min;
    open();
    (void)store->accounts().create({"bench", "bench@example.org", "benchmark password", false});
  }
  ~BenchStore() {
    store.reset();
    std::filesystem::remove_all(options.dir);
  }
  void open() {
    auto opened = Store::open(options);
    if (!opened) std::abort();
    store = std::move(*opened);
  }
  StoreOptions options;
  std::unique_ptr<Store> store;
  Account account{"bench", "bench@example.org", false};
};

// fill_keys writes `n` empty objects in one transaction straight into the database: one commit
// per key would make the set-up take minutes.
void fill_keys(BenchStore& b, int n) {
  b.store.reset();
  sqlite3* db = nullptr;
  sqlite3_open((b.options.dir / "meta.db").c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO objects (key, version, size, mtime, content_type, expires_at, class, chunks) "
                     "VALUES (?1, 0, 0, 0, NULL, NULL, 3, x'')",
                     -1, &insert, nullptr);
  for (int i = 0; i < n; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "bench/folder-%03d/file-%06d.txt", i % 100, i);
    sqlite3_bind_text(insert, 1, key, -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  b.open();
}

void BM_ListAll(benchmark::State& state) {
  BenchStore b;
  fill_keys(b, LISTED_KEYS);
  std::size_t listed = 0;
  for (auto _ : state) {
    std::optional<std::string> cursor;
    listed = 0;
    do {
      auto page = b.store->objects().list(b.account, "bench/", cursor, PAGE);
      if (!page) state.SkipWithError(to_string(page.error()).c_str());
      if (!page) return;
      listed += page->keys.size();
      cursor = page->cursor;
    } while (cursor);
  }
  if (listed != LISTED_KEYS) state.SkipWithError("listing lost keys");
  state.counters["keys/s"] =
      benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Commit(benchmark::State& state) {
  BenchStore b;
  const int chunks = static_cast<int>(state.range(0));
  Manifest m;
  for (int i = 0; i < chunks; ++i) {
    std::string content = "chunk " + std::to_string(i);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    ChunkHash h = hash_chunk(bytes);
    if (!b.store->chunks().put(b.account, h, bytes)) std::abort();
    m.chunks.push_back({h, m.size, content.size()});
    m.size += content.size();
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    m.key = "bench/commit/" + std::to_string(n++);
    if (!b.store->objects().commit(b.account, m)) state.SkipWithError("commit failed");
  }
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Commit)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

// PutChunk runs in 1 and 4 threads on one store: a server stores the chunks of an upload in
// parallel on its blocking pool, so the fsyncs of different chunks overlap.
BenchStore* shared_store = nullptr;

void BM_PutChunk(benchmark::State& state) {
  if (state.thread_index() == 0) shared_store = new BenchStore();
  std::vector<std::uint8_t> content(CHUNK_SIZE);
  std::mt19937_64 random(42 + state.thread_index());
  for (auto& byte : content) byte = static_cast<std::uint8_t>(random());
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new chunk each time: change the first bytes so the content (and digest) differ.
    std::memcpy(content.data(), &++n, sizeof n);
    if (!shared_store->store->chunks().put(shared_store->account, hash_chunk(content), content))
      state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK_SIZE));
  if (state.thread_index() == 0) {
    delete shared_store;
    shared_store = nullptr;
  }
}
BENCHMARK(BM_PutChunk)->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvo::server

BENCHMARK_MAIN();
