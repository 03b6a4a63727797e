// ChunkStore: chunk contents on disk, one file per chunk named by its hex digest, with their
// bookkeeping (size, reference count, ownership) in the metadata database.
//
// Files live in a two-level fan-out, chunks/ab/cd/abcd…, written through a temporary file,
// fsynced and renamed (durable_file.h). Content is checked against its hash before anything is
// written: a chunk whose bytes do not match is refused and never stored.
//
// Storage is shared between accounts (one file per distinct content) but use is not: an account
// may reference or download a chunk only after it has uploaded that content itself. Knowing a
// digest therefore neither reveals whether someone else stored the content nor gives access to it.
//
// A chunk no manifest references survives `grace` seconds after it was last received, announced
// or released (so an upload in flight keeps its chunks until it commits); `collect` removes
// older ones. All operations may be called from several threads at once.
//
//   auto cls = chunks.put(account, hash, bytes);               // on a chunk stream
//   auto want = chunks.missing(account, manifest);             // answer to PutManifest
//   auto bytes = chunks.read(account, hash, Verify::No);       // serve ChunkGet
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/content/chunk.h"
#include "core/content/chunk_buffer.h"
#include "core/content/durability.h"
#include "core/content/manifest.h"
#include "server/store/account.h"
#include "server/store/database.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"

namespace kelvo::server {

// GcChunks reports what one collection removed.
struct GcChunks {
  std::uint64_t chunks_removed = 0;
  std::uint64_t bytes_freed = 0;
};

class ChunkStore {
 public:
  enum class Verify { No, Yes };

  // open prepares `root` (created if missing) and empties its temporary folder, which holds
  // only leftovers of an interrupted write (the store's lock keeps other processes out).
  [[nodiscard]] static std::expected<std::unique_ptr<ChunkStore>, StoreError> open(std::filesystem::path root,
                                                                                   Database& db, Clock clock);

  // put stores a chunk received from `account` and records that the account holds it.
  // Errors: ChunkTooLarge (400) above 4 MiB, ChunkHashMismatch (400) when `content` does not
  // hash to `hash` (nothing is stored), Internal (500) on disk or database failure.
  // Returns Durable: the file and its record are on disk when put returns.
  [[nodiscard]] std::expected<DurabilityClass, StoreError> put(const Account& account, const ChunkHash& hash,
                                                               std::span<const std::uint8_t> content);

  // has is true when `account` holds the chunk (it uploaded that content and it is still stored).
  [[nodiscard]] std::expected<bool, StoreError> has(const Account& account, const ChunkHash& hash);

  // missing lists the chunks of `manifest` that `account` does not hold, in manifest order,
  // each hash once. Chunks it does hold but no manifest references get a fresh grace period,
  // so they survive until the announced manifest is committed.
  [[nodiscard]] std::expected<std::vector<ChunkHash>, StoreError> missing(const Account& account,
                                                                          const Manifest& manifest);

  // read returns the content of a chunk `account` holds. Errors: NoSuchChunk (404) when the
  // account does not hold it; Internal (500) when the file is missing, has the wrong size,
  // or, with Verify::Yes, does not match its hash.
  // The buffer comes from a pool the store keeps: drop it when done so the next read can reuse it.
  [[nodiscard]] std::expected<SharedChunk, StoreError> read(const Account& account, const ChunkHash& hash,
                                                            Verify verify);

  // collect removes every unreferenced chunk whose grace of `grace_secs` has passed: its record,
  // its owners and its file.
  [[nodiscard]] std::expected<GcChunks, StoreError> collect(std::int64_t grace_secs);

  // sweep_orphans removes chunk files that have no record (left by a crash between writing a
  // file and recording it) and are older than `grace_secs`, and stale temporary files. It walks
  // every file: run it rarely.
  [[nodiscard]] std::expected<GcChunks, StoreError> sweep_orphans(std::int64_t grace_secs);

  // path_of is where the chunk's file lives.
  std::filesystem::path path_of(const ChunkHash& hash) const;

 private:
  // KEPT_READ_BUFFERS is how many free read buffers stay for reuse (64 MiB): as many as one
  // client downloads at once, so a steady download reuses them instead of faulting in new pages.
  static constexpr std::size_t KEPT_READ_BUFFERS = 16;

  ChunkStore(std::filesystem::path root, Database& db, Clock clock)
      : root_(std::move(root)), db_(db), clock_(std::move(clock)) {}

  std::filesystem::path root_;
  Database& db_;
  Clock clock_;
  // gc_lock_ is held shared while a chunk is written and recorded, and exclusively while the
  // collector deletes records and files, so a chunk being re-uploaded is never removed under it.
  std::shared_mutex gc_lock_;
  // buffers_ are the buffers reads hand out; a few stay for the next reads, the rest are freed.
  std::shared_ptr<ChunkBufferPool> buffers_ = ChunkBufferPool::make(KEPT_READ_BUFFERS);
};

}  // namespace kelvo::server
