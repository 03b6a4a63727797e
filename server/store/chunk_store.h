// ChunkStore: chunk contents on disk, one file per chunk named by its hex digest, with their
// bookkeeping (size, reference count, ownership, grace, damage) in the metadata database.
//
// Files live in a two-level fan-out, chunks/ab/cd/abcd…, written through a temporary file,
// fsynced and renamed (durable_file.h). Content is checked against its hash before anything is
// written: a chunk whose bytes do not match is refused and never stored.
//
// Storage is shared between accounts (one file per distinct content) but use is not: an account
// may reference or download a chunk only after it has uploaded that content itself. Knowing a
// digest therefore neither reveals whether someone else stored the content nor gives access to it.
//
// A chunk no manifest references survives `grace` seconds after it was last received or
// released, so an upload in flight keeps its chunks until it commits. Announcing a manifest
// that uses such a chunk restarts its grace only while less than one grace has passed since it
// arrived or was released; later it is asked for again, and only a fresh copy anchors it anew.
// An unreferenced chunk therefore lives at most two graces after its content last came in,
// however often a client re-announces, and every "held" answer still leaves the uploader a
// whole grace to commit. `collect` removes chunks whose grace has passed.
//
// A file found missing, of the wrong size or not matching its hash is marked damaged: the next
// upload that announces the chunk is asked for it again (even by an account that holds it), a
// commit treats it as missing, and a good copy clears the mark. A put never trusts a file that
// is already there: it keeps it only when it holds exactly the received bytes.
//
// New files are let in only above the free-space watermark (free_space.h). All operations may
// be called from several threads at once.
//
//   auto cls = chunks.put(account, hash, bytes);               // on a chunk stream
//   auto want = chunks.missing(account, manifest);             // answer to PutManifest
//   auto bytes = chunks.read(account, hash, Verify::No);       // serve ChunkGet
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/content/chunk.h"
#include "core/content/chunk_buffer.h"
#include "core/content/durability.h"
#include "core/content/manifest.h"
#include "server/store/account.h"
#include "server/store/chunk_file.h"
#include "server/store/database.h"
#include "server/store/free_space.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"

namespace kelvo::server {

// GcChunks reports what one collection removed.
struct GcChunks {
  std::uint64_t chunks_removed = 0;
  std::uint64_t bytes_freed = 0;
};

// ChunkRecord is one stored chunk as the database knows it.
struct ChunkRecord {
  ChunkHash hash;
  std::uint64_t size = 0;
};

class ChunkStore {
 public:
  enum class Verify { No, Yes };

  // open prepares `root` (created if missing, made private) and empties its temporary folder,
  // which holds only leftovers of an interrupted write (the store's lock keeps other processes
  // out). Unreferenced chunks live `grace_secs`; new files must pass `space`.
  [[nodiscard]] static std::expected<std::unique_ptr<ChunkStore>, StoreError> open(std::filesystem::path root,
                                                                                   Database& db, Clock clock,
                                                                                   std::int64_t grace_secs,
                                                                                   FreeSpace& space);

  // put stores a chunk received from `account` and records that the account holds it; a file
  // already there that does not hold exactly `content` is replaced, and a damaged mark cleared.
  // Errors: ChunkTooLarge (400) above 4 MiB, ChunkHashMismatch (400) when `content` does not
  // hash to `hash` (nothing is stored), InsufficientStorage (507) when a new file would go below
  // the free-space watermark or the disk is full, Internal (500) on disk or database failure.
  // Returns Durable: the file and its record are on disk when put returns.
  [[nodiscard]] std::expected<DurabilityClass, StoreError> put(const Account& account, const ChunkHash& hash,
                                                               std::span<const std::uint8_t> content);

  // has is true when `account` holds the chunk (it uploaded that content and it is still stored).
  [[nodiscard]] std::expected<bool, StoreError> has(const Account& account, const ChunkHash& hash);

  // missing lists the chunks of `manifest` that `account` must send, in manifest order, each
  // hash once: those it does not hold, those marked damaged, and unreferenced ones past their
  // first grace (see above). Unreferenced ones it holds otherwise get a fresh grace, so they
  // survive until the announced manifest is committed.
  [[nodiscard]] std::expected<std::vector<ChunkHash>, StoreError> missing(const Account& account,
                                                                          const Manifest& manifest);

  // read returns the content of a chunk `account` holds. Errors: NoSuchChunk (404) when the
  // account does not hold it; Internal (500) when the file is missing, has the wrong size, or,
  // with Verify::Yes, does not match its hash (the chunk is then marked damaged). A chunk
  // already marked damaged is always verified.
  // The buffer comes from a pool the store keeps: drop it when done so the next read can reuse it.
  [[nodiscard]] std::expected<SharedChunk, StoreError> read(const Account& account, const ChunkHash& hash,
                                                            Verify verify);

  // open opens the file of a chunk `account` holds, to be read in pieces (a sender that must not
  // hold a whole chunk for a slow reader). Errors as read's; the size is checked, not the hash,
  // unless the chunk is marked damaged.
  [[nodiscard]] std::expected<ChunkFile, StoreError> open(const Account& account, const ChunkHash& hash);

  // check reads a stored chunk's file and verifies its size and hash, marking the chunk damaged
  // when it is bad and clearing the mark when it is good. It returns what is wrong with the
  // file (nothing when it is good). Errors: NoSuchChunk when there is no such record; Internal.
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> check(const ChunkRecord& chunk);

  // records lists up to `limit` stored chunks with hashes above `after` (all when absent), in
  // hash order: a walk over every chunk, a batch at a time.
  [[nodiscard]] std::expected<std::vector<ChunkRecord>, StoreError> records(const std::optional<ChunkHash>& after,
                                                                            std::size_t limit);

  // collect removes every unreferenced chunk whose grace of `grace_secs` has passed: its record,
  // its owners and its file.
  [[nodiscard]] std::expected<GcChunks, StoreError> collect(std::int64_t grace_secs);

  // sweep_orphans removes chunk files that have no record (left by a crash between writing a
  // file and recording it) and are older than `grace_secs`, and stale temporary files; it also
  // makes every file and folder it walks private. It walks every file without holding up
  // uploads (each removal is checked again under the collector's lock): run it rarely.
  [[nodiscard]] std::expected<GcChunks, StoreError> sweep_orphans(std::int64_t grace_secs);

  // path_of is where the chunk's file lives.
  std::filesystem::path path_of(const ChunkHash& hash) const;

 private:
  // KEPT_READ_BUFFERS is how many free read buffers stay for reuse (64 MiB): as many as one
  // client downloads at once, so a steady download reuses them instead of faulting in new pages.
  static constexpr std::size_t KEPT_READ_BUFFERS = 16;

  ChunkStore(std::filesystem::path root, Database& db, Clock clock, std::int64_t grace_secs, FreeSpace& space)
      : root_(std::move(root)), db_(db), clock_(std::move(clock)), grace_secs_(grace_secs), space_(space) {}

  // held returns the size and damaged mark of a chunk `account` holds (NoSuchChunk otherwise).
  std::expected<std::tuple<std::uint64_t, bool>, StoreError> held(const Account& account, const ChunkHash& hash);
  // holds_exactly is true when the chunk's file holds exactly `content`.
  bool holds_exactly(const ChunkHash& hash, std::span<const std::uint8_t> content);
  // mark_damaged records that the chunk's file is bad (true) or good again (false).
  std::expected<void, StoreError> mark_damaged(const ChunkHash& hash, bool damaged);
  // remove_orphan deletes one file found by the sweep, after checking again under the lock.
  bool remove_orphan(const std::filesystem::path& path, const std::optional<ChunkHash>& hash, std::int64_t cutoff,
                     GcChunks& report);

  std::filesystem::path root_;
  Database& db_;
  Clock clock_;
  std::int64_t grace_secs_;
  FreeSpace& space_;
  // gc_lock_ is held shared while a chunk is written and recorded, and exclusively while the
  // collector deletes records and files, so a chunk being re-uploaded is never removed under it.
  std::shared_mutex gc_lock_;
  // buffers_ are the buffers reads hand out; a few stay for the next reads, the rest are freed.
  std::shared_ptr<ChunkBufferPool> buffers_ = ChunkBufferPool::make(KEPT_READ_BUFFERS);
};

}  // namespace kelvo::server
