// ChunkStore: chunk contents in their engine (chunk_engine.h: a folder of files or an S3
// bucket), named by their hex digest, with their bookkeeping (size, reference count, ownership,
// grace, damage) in the metadata database. Content is checked against its hash before anything
// is stored: a chunk whose bytes do not match is refused and never stored.
//
// Storage is shared between accounts (one copy per distinct content) but use is not: an account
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
// A copy found missing, of the wrong size or not matching its hash is marked damaged: the next
// upload that announces the chunk is asked for it again (even by an account that holds it), a
// commit treats it as missing, and a good copy clears the mark. A chunk counts as stored (not
// damaged) only once its engine holds it.
//
// Several servers may share the database and the engine, so collection is made safe through the
// database rather than a lock in memory. A collector first marks its victims `dying` in one
// transaction, then removes their copies, then deletes the records it still marks. Marking and
// the transactions that use a chunk (`put`'s record, a commit, `missing`) touch the same row, so
// each sees the other whole: a chunk marked dying is missing to commits, and a `put` that finds
// its chunk dying waits until the removal is over and stores its copy again, since the removal
// may have taken it; a chunk recorded or touched first is never marked. The sweep removes a copy
// without a record under a dying record of its own in the same way. A removal abandoned by a
// server that died is taken over after DYING_TAKEOVER_SECS.
//
// All operations may be called from several threads at once; they block on the engine's disk
// or network.
//
//   auto cls = chunks.put(account, hash, bytes);               // on a chunk stream
//   auto want = chunks.missing(account, manifest);             // answer to PutManifest
//   auto bytes = chunks.read(account, hash, Verify::No);       // serve ChunkGet
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/content/chunk.h"
#include "core/content/chunk_buffer.h"
#include "core/content/durability.h"
#include "core/content/manifest.h"
#include "server/store/account.h"
#include "server/store/chunk_engine.h"
#include "server/store/chunk_file.h"
#include "server/store/database.h"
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

  // The store keeps chunk contents in `engine`; unreferenced chunks live `grace_secs`.
  ChunkStore(std::unique_ptr<ChunkEngine> engine, Database& db, Clock clock, std::int64_t grace_secs)
      : engine_(std::move(engine)), db_(db), clock_(std::move(clock)), grace_secs_(grace_secs) {}

  // put stores a chunk received from `account` and records that the account holds it; a copy
  // already there that does not hold exactly `content` is replaced, and a damaged mark cleared.
  // Errors: ChunkTooLarge (400) above 4 MiB, ChunkHashMismatch (400) when `content` does not
  // hash to `hash` (nothing is stored), InsufficientStorage (507) when a new file would go below
  // the free-space watermark or the disk is full, Internal (500) on disk, network or database
  // failure. Returns Durable: the copy and its record are stored when put returns.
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
  // account does not hold it; Internal (500) when the copy is missing, has the wrong size, or,
  // with Verify::Yes, does not match its hash (the chunk is then marked damaged). A chunk
  // already marked damaged is always verified.
  // The buffer comes from a pool the store keeps: drop it when done so the next read can reuse it.
  [[nodiscard]] std::expected<SharedChunk, StoreError> read(const Account& account, const ChunkHash& hash,
                                                            Verify verify);

  // open opens a chunk `account` holds, to be read in pieces (a sender that must not hold a
  // whole chunk for a slow reader). Errors as read's; the size is checked, not the hash, unless
  // the chunk is marked damaged.
  [[nodiscard]] std::expected<ChunkFile, StoreError> open(const Account& account, const ChunkHash& hash);

  // open_content opens a chunk of `size` bytes for a reader that checked its right to it
  // elsewhere (the web face serves objects of links and published folders). Damage is not marked.
  [[nodiscard]] std::expected<ChunkFile, ChunkFileError> open_content(const ChunkHash& hash, std::uint64_t size) const {
    return engine_->open(hash, size);
  }

  // check reads a stored chunk's copy and verifies its size and hash, marking the chunk damaged
  // when it is bad and clearing the mark when it is good. It returns what is wrong with the
  // copy (nothing when it is good). Errors: NoSuchChunk when there is no such record; Internal.
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> check(const ChunkRecord& chunk);

  // records lists up to `limit` stored chunks with hashes above `after` (all when absent), in
  // hash order: a walk over every chunk, a batch at a time.
  [[nodiscard]] std::expected<std::vector<ChunkRecord>, StoreError> records(const std::optional<ChunkHash>& after,
                                                                            std::size_t limit);

  // collect removes every unreferenced chunk whose grace of `grace_secs` has passed: its record,
  // its owners and its copy.
  [[nodiscard]] std::expected<GcChunks, StoreError> collect(std::int64_t grace_secs);

  // sweep_orphans removes chunk copies that have no record (left by a crash between storing a
  // copy and recording it) and are older than `grace_secs`, and the engine's stale leftovers
  // (ChunkEngine::list; the folder also makes every file and folder it walks private). It lists
  // everything without holding up uploads (each copy is removed under a dying record of its own,
  // as the collector's are): run it rarely.
  [[nodiscard]] std::expected<GcChunks, StoreError> sweep_orphans(std::int64_t grace_secs);

  // engine is where the contents live.
  ChunkEngine& engine() { return *engine_; }

 private:
  // KEPT_READ_BUFFERS is how many free read buffers stay for reuse (64 MiB): as many as one
  // client downloads at once, so a steady download reuses them instead of faulting in new pages.
  static constexpr std::size_t KEPT_READ_BUFFERS = 16;

  // held returns the size and damaged mark of a chunk `account` holds (NoSuchChunk otherwise).
  std::expected<std::tuple<std::uint64_t, bool>, StoreError> held(const Account& account, const ChunkHash& hash);
  // record records a stored copy of a chunk `account` sent; false (and nothing recorded) while
  // a collector is removing the chunk.
  std::expected<bool, StoreError> record(const Account& account, const ChunkHash& hash, std::uint64_t size);
  // wait_for_removal waits until no collector is removing the chunk, taking over a removal
  // abandoned long ago; Busy at `give_up`.
  std::expected<void, StoreError> wait_for_removal(const ChunkHash& hash,
                                                   std::chrono::steady_clock::time_point give_up);
  // mark_dying marks unreferenced chunks past `cutoff`, and removals abandoned long enough, as
  // being removed since `marked_at`, a batch at a time, and returns them.
  std::expected<std::vector<ChunkRecord>, StoreError> mark_dying(std::int64_t cutoff, std::int64_t marked_at);
  // forget_dying deletes the records of removed chunks, unless someone took their removal over.
  std::expected<void, StoreError> forget_dying(std::span<const ChunkRecord> removed, std::int64_t marked_at);
  // mark_damaged records that the chunk's copy is bad (true) or good again (false).
  std::expected<void, StoreError> mark_damaged(const ChunkHash& hash, bool damaged);
  // remove_orphan deletes one copy or leftover found by the sweep, after checking again under the lock.
  std::expected<void, StoreError> remove_orphan(const StoredEntry& entry, std::int64_t cutoff, GcChunks& report);

  std::unique_ptr<ChunkEngine> engine_;
  Database& db_;
  Clock clock_;
  std::int64_t grace_secs_;
  // buffers_ are the buffers reads hand out; a few stay for the next reads, the rest are freed.
  std::shared_ptr<ChunkBufferPool> buffers_ = ChunkBufferPool::make(KEPT_READ_BUFFERS);
};

}  // namespace kelvo::server
