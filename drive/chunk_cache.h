// ChunkCache: verified chunks on local disk, one file per chunk, named by its hash and shared by
// every file that holds the same chunk.
//
// A chunk enters the cache only after it verified against its hash, written to a temporary name
// and renamed into place. The cache is bounded: when its chunks take more than the limit, the
// least recently used ones are removed, except pinned chunks (files kept for offline use), which
// stay whatever the limit. What the cache held survives restarts; after one, the chunks stored
// last count as the ones used last. A file damaged on disk (it no longer matches its hash when first read in
// a run) is removed and read as missing, so it is fetched again.
//
//   ChunkCache cache(home / ".cache/kelvo/chunks", 5ull << 30);
//   if (!cache.contains(ref.hash)) cache.store(ref.hash, verified_bytes);
//   auto n = cache.read(ref.hash, offset_in_chunk, out);   // nothing when missing
//
// Safe from any thread. Reads happen outside the lock; a chunk evicted during a read is still
// read whole (the open file outlives its name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/content/chunk.h"

namespace kelvo::drive {

struct ChunkHashHasher {
  std::size_t operator()(const ChunkHash& h) const noexcept;
};

using ChunkHashSet = std::unordered_set<ChunkHash, ChunkHashHasher>;

class ChunkCache {
 public:
  // The folder is created when missing; leftovers of interrupted writes are removed.
  ChunkCache(std::filesystem::path dir, std::uint64_t limit);

  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  bool contains(const ChunkHash& hash) const;

  // read copies bytes of the chunk from `offset` into `out` and returns how many (fewer at its
  // end); nothing when the chunk is not cached or its file did not verify. Counts as a use.
  std::optional<std::size_t> read(const ChunkHash& hash, std::uint64_t offset, std::span<std::uint8_t> out);

  // store keeps verified bytes under their hash (a chunk already held is only marked used) and
  // then evicts down to the limit. False when the file cannot be written; the cache is unchanged.
  bool store(const ChunkHash& hash, std::span<const std::uint8_t> bytes);

  // set_pinned replaces the set of chunks that are never evicted.
  void set_pinned(ChunkHashSet pinned);

  // cached_bytes is the size of the chunks held, pinned ones included; chunk_count their number.
  std::uint64_t cached_bytes() const;
  std::size_t chunk_count() const;

  std::filesystem::path path_of(const ChunkHash& hash) const;

 private:
  struct Entry {
    std::uint64_t size = 0;
    bool verified = false;  // checked against its hash in this run
    std::list<ChunkHash>::iterator use;
  };

  void scan();
  void touch(Entry& entry);
  void evict();
  void drop(const ChunkHash& hash);
  std::optional<std::size_t> verify_then_read(const ChunkHash& hash, std::uint64_t offset, std::span<std::uint8_t> out);

  const std::filesystem::path dir_;
  const std::uint64_t limit_;
  mutable std::mutex lock_;
  std::unordered_map<ChunkHash, Entry, ChunkHashHasher> entries_;
  std::list<ChunkHash> uses_;  // most recently used first
  ChunkHashSet pinned_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kelvo::drive
