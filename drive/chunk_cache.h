// ChunkCache: verified chunks on local disk, one file per chunk, named by its hash and shared by
// every file that holds the same chunk.
//
// A chunk enters the cache only after it verified against its hash, written to a temporary name
// and renamed into place. The cache is bounded: when its chunks take more than the limit, the
// least recently used ones are removed, except pinned chunks (files kept for offline use), which
// stay whatever the limit. What the cache held survives restarts; after one, the chunks stored
// last count as the ones used last. A cache closed cleanly (close_clean: its files flushed to
// disk, then a marker written) is trusted at the next start; after a crash, each chunk stored
// since the last clean close is verified again when first read, and one that no longer matches
// its hash is removed and read as missing, so it is fetched again.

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

  // open returns a descriptor of the chunk's file, which the caller closes: checked to hold the
  // whole chunk, and verified against its hash unless this run stored it or trusts it (a clean
  // close). Nothing when the chunk is not cached or its file is damaged (it is then dropped).
  // Counts as a use. The descriptor stays good if the chunk is evicted meanwhile.
  std::optional<int> open(const ChunkHash& hash);

  // read copies bytes of the chunk from `offset` into `out` and returns how many (fewer at its
  // end); nothing as for open.
  std::optional<std::size_t> read(const ChunkHash& hash, std::uint64_t offset, std::span<std::uint8_t> out);

  // store keeps verified bytes under their hash (a chunk already held is only marked used) and
  // then evicts down to the limit. False when the file cannot be written; the cache is unchanged.
  bool store(const ChunkHash& hash, std::span<const std::uint8_t> bytes);

  // close_clean flushes the cached files to disk and marks the cache clean for the next start;
  // the cache must not be written afterwards.
  void close_clean();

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

  const std::filesystem::path dir_;
  const std::uint64_t limit_;
  mutable std::mutex lock_;
  std::unordered_map<ChunkHash, Entry, ChunkHashHasher> entries_;
  std::list<ChunkHash> uses_;  // most recently used first
  ChunkHashSet pinned_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kelvo::drive
