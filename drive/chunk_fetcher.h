// ChunkFetcher: brings chunks from the server into the chunk cache, each at most once at a time.
//
// A read that needs a chunk the cache lacks waits for its fetch; readers of the same chunk share
// one fetch. Fetch-ahead starts fetches without waiting for them, bounded so a sequential reader
// keeps a few chunks in flight without flooding the connection. A fetched chunk is verified
// against its hash before it is stored; one that does not verify is never stored, and a later
// read fetches it again.
//
//   ChunkFetcher fetcher(remote, cache);
//   if (auto got = fetcher.fetch(ref, deadline); !got) return got.error();   // EIO
//   fetcher.fetch_ahead(next_refs);
//
// Safe from any thread. Fetches run on the core's runtime; the chunk files are written on its
// blocking pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "core/content/manifest.h"
#include "drive/chunk_cache.h"
#include "drive/drive_remote.h"

namespace kelvo::drive {

class ChunkFetcher {
 public:
  // MAX_AHEAD is how many fetch-ahead fetches may be in flight at once.
  static constexpr std::size_t MAX_AHEAD = 8;

  ChunkFetcher(DriveRemote& remote, ChunkCache& cache);

  // fetch returns once the chunk is in the cache: at once when it is there, else after its fetch.
  // Fails with EIO when the server cannot be reached, the fetch fails or does not verify, or
  // `deadline` passes first (the fetch then goes on and may still fill the cache).
  std::expected<void, int> fetch(const ChunkRef& ref, Clock::time_point deadline);

  // fetch_ahead starts fetches of the chunks not cached and not in flight, while fewer than
  // MAX_AHEAD fetch-ahead fetches run; the rest are skipped.
  void fetch_ahead(std::span<const ChunkRef> refs);

  // fetched is how many chunks came from the server in this run; failed how many fetches failed.
  std::uint64_t fetched() const;
  std::uint64_t failed() const;
  // in_flight is how many fetches run now.
  std::size_t in_flight() const;

 private:
  struct Pending {
    bool done = false;
    bool ok = false;
    bool ahead = false;
  };

  std::shared_ptr<Pending> start(const ChunkRef& ref, bool ahead, const KelvoConnection::Ptr& connection);
  void finish(const ChunkHash& hash, const std::shared_ptr<Pending>& pending, bool ok);

  DriveRemote& remote_;
  ChunkCache& cache_;
  mutable std::mutex lock_;
  std::condition_variable finished_;
  std::unordered_map<ChunkHash, std::shared_ptr<Pending>, ChunkHashHasher> pending_;
  std::size_t ahead_ = 0;
  std::uint64_t fetched_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace kelvo::drive
