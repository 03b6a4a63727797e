#include "server/store/chunk_store.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

// Chunks a collector marks dying at once: bounds how long an upload of one of them waits.
constexpr std::int64_t GC_BATCH = 256;

// A removal marked this long ago is abandoned (its collector died): the next collector or upload
// takes it over. A collector stops removing after half of it, so it never removes a copy that
// someone else has since taken over.
constexpr std::int64_t DYING_TAKEOVER_SECS = 15 * 60;
constexpr auto REMOVAL_TIME = std::chrono::seconds(DYING_TAKEOVER_SECS / 2);

// How often and how long an upload waits for the removal of a chunk it is storing again.
constexpr auto REMOVAL_POLL = std::chrono::milliseconds(20);
constexpr auto REMOVAL_PATIENCE = std::chrono::seconds(30);

// Files the sweep gathers before checking them under the lock.
constexpr std::size_t SWEEP_BATCH = 1000;

// read_checked reads a stored chunk into a buffer of `buffers` and, with `verify`, checks it
// against its hash.
std::expected<SharedChunk, ChunkFileError> read_checked(ChunkEngine& engine, const ChunkRecord& chunk, bool verify,
                                                        ChunkBufferPool& buffers) {
  SharedChunk content = buffers.take(chunk.size);
  if (auto read = engine.read(chunk.hash, content->bytes()); !read) return std::unexpected(read.error());
  if (verify && !verify_chunk(chunk.hash, content->bytes()))
    return std::unexpected(ChunkFileError{"content does not match its hash", true});
  return content;
}

std::expected<ChunkHash, StoreError> hash_of_blob(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != ChunkHash::SIZE) return std::unexpected(internal_error("chunk record with a malformed hash"));
  ChunkHash hash;
  std::copy(bytes.begin(), bytes.end(), hash.bytes.begin());
  return hash;
}

}  // namespace

std::expected<DurabilityClass, StoreError> ChunkStore::put(const Account& account, const ChunkHash& hash,
                                                           std::span<const std::uint8_t> content) {
  if (content.size() > CHUNK_SIZE)
    return std::unexpected(StoreError{Kind::ChunkTooLarge, std::to_string(content.size())});
  if (!verify_chunk(hash, content)) return std::unexpected(StoreError{Kind::ChunkHashMismatch, hash.to_hex()});

  const auto give_up = std::chrono::steady_clock::now() + REMOVAL_PATIENCE;
  for (;;) {
    STORE_TRY(engine_->store(hash, content));
    auto recorded = record(account, hash, content.size());
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) return DurabilityClass::Durable;
    // A collector is removing the chunk and may have removed the copy just stored: store it
    // again once the removal is over.
    STORE_TRY(wait_for_removal(hash, give_up));
  }
}

std::expected<bool, StoreError> ChunkStore::record(const Account& account, const ChunkHash& hash, std::uint64_t size) {
  const std::int64_t now = clock_();
  return db_.write([&](SqlConnection& db) -> std::expected<bool, StoreError> {
    auto dying = one<std::optional<std::int64_t>>(db, "SELECT dying_at FROM chunks WHERE hash = ?1", hash.bytes);
    if (!dying) return std::unexpected(dying.error());
    if (*dying && **dying) return false;
    STORE_TRY(
        run(db,
            "INSERT INTO chunks (hash, size, refs, touched_at, anchored_at, damaged) VALUES (?1, ?2, 0, ?3, ?3, 0) "
            "ON CONFLICT (hash) DO UPDATE SET touched_at = CASE WHEN chunks.touched_at > excluded.touched_at "
            "THEN chunks.touched_at ELSE excluded.touched_at END, anchored_at = CASE WHEN chunks.anchored_at > "
            "excluded.anchored_at THEN chunks.anchored_at ELSE excluded.anchored_at END, damaged = 0",
            hash.bytes, size, now));
    STORE_TRY(run(db,
                  "INSERT INTO chunk_owners (account, hash) SELECT name, ?2 FROM accounts WHERE name = ?1 "
                  "ON CONFLICT DO NOTHING",
                  account.name, hash.bytes));
    return true;
  });
}

std::expected<void, StoreError> ChunkStore::wait_for_removal(const ChunkHash& hash,
                                                             std::chrono::steady_clock::time_point give_up) {
  for (;;) {
    const std::int64_t now = clock_();
    auto over = db_.write([&](SqlConnection& db) -> std::expected<bool, StoreError> {
      auto dying = one<std::optional<std::int64_t>>(db, "SELECT dying_at FROM chunks WHERE hash = ?1", hash.bytes);
      if (!dying) return std::unexpected(dying.error());
      if (!*dying || !**dying) return true;
      if (now - ***dying < DYING_TAKEOVER_SECS) return false;
      // Abandoned by a collector that died: nobody removes it any more, but its copy may be
      // gone, so it counts as missing until stored again.
      STORE_TRY(run(db, "UPDATE chunks SET dying_at = NULL, damaged = 1 WHERE hash = ?1", hash.bytes));
      return true;
    });
    if (!over) return std::unexpected(over.error());
    if (*over) return {};
    if (std::chrono::steady_clock::now() >= give_up) return std::unexpected(StoreError{Kind::Busy, ""});
    std::this_thread::sleep_for(REMOVAL_POLL);
  }
}

std::expected<bool, StoreError> ChunkStore::has(const Account& account, const ChunkHash& hash) {
  return db_.read([&](SqlConnection& db) {
    return exists(db, "SELECT 1 FROM chunk_owners WHERE account = ?1 AND hash = ?2", account.name, hash.bytes);
  });
}

std::expected<std::vector<ChunkHash>, StoreError> ChunkStore::missing(const Account& account,
                                                                      const Manifest& manifest) {
  std::vector<ChunkHash> distinct;
  {
    std::unordered_set<ChunkHash> seen;
    for (const ChunkRef& ref : manifest.chunks)
      if (seen.insert(ref.hash).second) distinct.push_back(ref.hash);
  }
  // scan sorts the distinct hashes into those to ask for and held-but-unreferenced ones that may
  // wait for the commit; with `touch` it also restarts the grace of the latter.
  struct Scan {
    std::vector<ChunkHash> missing;
    std::size_t unreferenced = 0;
  };
  const std::int64_t now = clock_();
  auto scan = [&](SqlConnection& db, bool touch) -> std::expected<Scan, StoreError> {
    Scan result;
    for (const ChunkHash& hash : distinct) {
      auto row = one<std::tuple<std::int64_t, bool, std::int64_t>>(
          db,
          "SELECT c.refs, CASE WHEN c.dying_at IS NULL THEN c.damaged ELSE 1 END, c.anchored_at FROM chunk_owners o "
          "JOIN chunks c ON c.hash = o.hash WHERE o.account = ?1 AND o.hash = ?2",
          account.name, hash.bytes);
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        result.missing.push_back(hash);
        continue;
      }
      const auto [refs, damaged, anchored_at] = **row;
      if (damaged) {
        result.missing.push_back(hash);
        continue;
      }
      if (refs != 0) continue;
      // Past its first grace the chunk is not renewed: a fresh copy must anchor it again.
      if (now - anchored_at > grace_secs_) {
        result.missing.push_back(hash);
        continue;
      }
      ++result.unreferenced;
      if (touch)
        STORE_TRY(run(db,
                      "UPDATE chunks SET touched_at = CASE WHEN touched_at > ?2 THEN touched_at ELSE ?2 END "
                      "WHERE hash = ?1",
                      hash.bytes, now));
    }
    return result;
  };
  auto first = db_.read([&](SqlConnection& db) { return scan(db, false); });
  if (!first) return std::unexpected(first.error());
  if (first->unreferenced == 0) return std::move(first->missing);
  // Some held chunks are unreferenced: look again under the write lock, touching them, so the
  // collector cannot take them between this answer and the commit.
  auto second = db_.write([&](SqlConnection& db) { return scan(db, true); });
  if (!second) return std::unexpected(second.error());
  return std::move(second->missing);
}

std::expected<void, StoreError> ChunkStore::mark_damaged(const ChunkHash& hash, bool damaged) {
  return db_.write([&](SqlConnection& db) {
    return run(db, "UPDATE chunks SET damaged = ?2 WHERE hash = ?1 AND damaged <> ?2", hash.bytes, damaged);
  });
}

std::expected<std::tuple<std::uint64_t, bool>, StoreError> ChunkStore::held(const Account& account,
                                                                            const ChunkHash& hash) {
  using Row = std::tuple<std::uint64_t, bool>;
  return db_.read([&](SqlConnection& db) -> std::expected<Row, StoreError> {
    auto found = one<Row>(db,
                          "SELECT c.size, c.damaged FROM chunk_owners o JOIN chunks c ON c.hash = o.hash "
                          "WHERE o.account = ?1 AND o.hash = ?2 AND c.dying_at IS NULL",
                          account.name, hash.bytes);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(StoreError{Kind::NoSuchChunk, hash.to_hex()});
    return **found;
  });
}

std::expected<SharedChunk, StoreError> ChunkStore::read(const Account& account, const ChunkHash& hash, Verify verify) {
  auto row = held(account, hash);
  if (!row) return std::unexpected(row.error());
  const auto [size, damaged] = *row;
  auto content = read_checked(*engine_, {hash, size}, verify == Verify::Yes || damaged, *buffers_);
  if (!content) {
    if (content.error().damaged) STORE_TRY(mark_damaged(hash, true));
    return std::unexpected(internal_error("stored chunk " + hash.to_hex() + ": " + content.error().text));
  }
  // A mark left by a read that raced with the put of a good copy.
  if (damaged) STORE_TRY(mark_damaged(hash, false));
  return std::move(*content);
}

std::expected<ChunkFile, StoreError> ChunkStore::open(const Account& account, const ChunkHash& hash) {
  auto row = held(account, hash);
  if (!row) return std::unexpected(row.error());
  const auto [size, damaged] = *row;
  if (damaged) {
    // Perhaps a good copy came meanwhile: check the whole file before serving any of it.
    auto wrong = check({hash, size});
    if (!wrong) return std::unexpected(wrong.error());
    if (*wrong) return std::unexpected(internal_error("stored chunk " + hash.to_hex() + ": " + **wrong));
  }
  auto file = engine_->open(hash, size);
  if (!file) {
    if (file.error().damaged) STORE_TRY(mark_damaged(hash, true));
    return std::unexpected(internal_error("stored chunk " + hash.to_hex() + ": " + file.error().text));
  }
  return std::move(*file);
}

std::expected<std::optional<std::string>, StoreError> ChunkStore::check(const ChunkRecord& chunk) {
  auto content = read_checked(*engine_, chunk, true, *buffers_);
  if (!content && !content.error().damaged)
    return std::unexpected(internal_error("stored chunk " + chunk.hash.to_hex() + ": " + content.error().text));
  auto known = db_.write([&](SqlConnection& db) -> std::expected<bool, StoreError> {
    STORE_TRY(run(db, "UPDATE chunks SET damaged = ?2 WHERE hash = ?1", chunk.hash.bytes, !content.has_value()));
    return db.changes() > 0;
  });
  if (!known) return std::unexpected(known.error());
  if (!*known) return std::unexpected(StoreError{Kind::NoSuchChunk, chunk.hash.to_hex()});
  if (!content) return content.error().text;
  return std::nullopt;
}

std::expected<std::vector<ChunkRecord>, StoreError> ChunkStore::records(const std::optional<ChunkHash>& after,
                                                                        std::size_t limit) {
  using Row = std::tuple<std::vector<std::uint8_t>, std::uint64_t>;
  const auto limit_rows = static_cast<std::int64_t>(limit);
  auto rows = db_.read([&](SqlConnection& db) {
    if (after)
      return all<Row>(db, "SELECT hash, size FROM chunks WHERE hash > ?1 ORDER BY hash LIMIT ?2", after->bytes,
                      limit_rows);
    return all<Row>(db, "SELECT hash, size FROM chunks ORDER BY hash LIMIT ?1", limit_rows);
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<ChunkRecord> records;
  records.reserve(rows->size());
  for (const auto& [bytes, size] : *rows) {
    auto hash = hash_of_blob(bytes);
    if (!hash) return std::unexpected(hash.error());
    records.push_back({*hash, size});
  }
  return records;
}

std::expected<std::vector<ChunkRecord>, StoreError> ChunkStore::mark_dying(std::int64_t cutoff,
                                                                           std::int64_t marked_at) {
  using Row = std::tuple<std::vector<std::uint8_t>, std::uint64_t>;
  return db_.write([&](SqlConnection& db) -> std::expected<std::vector<ChunkRecord>, StoreError> {
    auto rows = all<Row>(db,
                         "SELECT hash, size FROM chunks WHERE refs = 0 AND touched_at <= ?1 AND dying_at IS NULL "
                         "LIMIT ?2",
                         cutoff, GC_BATCH);
    if (!rows) return std::unexpected(rows.error());
    auto abandoned = all<Row>(db, "SELECT hash, size FROM chunks WHERE dying_at <= ?1 LIMIT ?2",
                              marked_at - DYING_TAKEOVER_SECS, GC_BATCH);
    if (!abandoned) return std::unexpected(abandoned.error());
    rows->insert(rows->end(), abandoned->begin(), abandoned->end());
    std::vector<ChunkRecord> victims;
    for (const auto& [bytes, size] : *rows) {
      auto hash = hash_of_blob(bytes);
      if (!hash) return std::unexpected(hash.error());
      victims.push_back({*hash, size});
      STORE_TRY(run(db, "UPDATE chunks SET dying_at = ?2 WHERE hash = ?1", hash->bytes, marked_at));
    }
    return victims;
  });
}

std::expected<void, StoreError> ChunkStore::forget_dying(std::span<const ChunkRecord> removed, std::int64_t marked_at) {
  if (removed.empty()) return {};
  return db_.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
    for (const ChunkRecord& chunk : removed)
      STORE_TRY(run(db, "DELETE FROM chunks WHERE hash = ?1 AND dying_at = ?2", chunk.hash.bytes, marked_at));
    return {};
  });
}

std::expected<GcChunks, StoreError> ChunkStore::collect(std::int64_t grace_secs) {
  const std::int64_t cutoff = clock_() - grace_secs;
  GcChunks report;
  for (;;) {
    const std::int64_t marked_at = clock_();
    const auto stop_removing = std::chrono::steady_clock::now() + REMOVAL_TIME;
    auto batch = mark_dying(cutoff, marked_at);
    if (!batch) return std::unexpected(batch.error());
    std::vector<ChunkRecord> removed;
    for (const ChunkRecord& v : *batch) {
      // Past its time the rest is left marked, for whoever takes the removal over.
      if (std::chrono::steady_clock::now() >= stop_removing) break;
      auto gone = engine_->remove(engine_->name_of(v.hash));
      // One that cannot be removed now stays marked: a later collection tries again.
      if (!gone) continue;
      if (*gone) report.bytes_freed += v.size;
      ++report.chunks_removed;
      removed.push_back(v);
    }
    STORE_TRY(forget_dying(removed, marked_at));
    if (batch->size() < static_cast<std::size_t>(GC_BATCH) || removed.size() < batch->size()) return report;
  }
}

std::expected<void, StoreError> ChunkStore::remove_orphan(const StoredEntry& entry, std::int64_t cutoff,
                                                          GcChunks& report) {
  auto now = engine_->stat(entry.name);
  if (!now) return std::unexpected(now.error());
  if (!*now || (*now)->modified_at > cutoff) return {};
  if (!entry.hash) {
    // A leftover no upload writes again.
    auto removed = engine_->remove(entry.name);
    if (!removed) return std::unexpected(removed.error());
    if (*removed) {
      ++report.chunks_removed;
      report.bytes_freed += (*now)->size;
    }
    return {};
  }
  // A copy without a record is removed under a dying record of its own, as the collector does,
  // so that an upload of the same content waits instead of losing its copy to the removal.
  const std::int64_t marked_at = clock_();
  auto claimed = db_.write([&](SqlConnection& db) -> std::expected<bool, StoreError> {
    STORE_TRY(run(db,
                  "INSERT INTO chunks (hash, size, refs, touched_at, anchored_at, damaged, dying_at) "
                  "VALUES (?1, ?2, 0, ?3, ?3, 1, ?3) ON CONFLICT (hash) DO NOTHING",
                  entry.hash->bytes, (*now)->size, marked_at));
    return db.changes() > 0;
  });
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return {};  // recorded meanwhile
  auto removed = engine_->remove(entry.name);
  const ChunkRecord record{*entry.hash, (*now)->size};
  if (!removed) {
    (void)forget_dying(std::span(&record, 1), marked_at);
    return std::unexpected(removed.error());
  }
  if (*removed) {
    ++report.chunks_removed;
    report.bytes_freed += (*now)->size;
  }
  return forget_dying(std::span(&record, 1), marked_at);
}

std::expected<GcChunks, StoreError> ChunkStore::sweep_orphans(std::int64_t grace_secs) {
  const std::int64_t cutoff = clock_() - grace_secs;
  GcChunks report;
  std::vector<StoredEntry> candidates;
  auto remove_candidates = [&]() -> std::expected<void, StoreError> {
    for (const StoredEntry& c : candidates) STORE_TRY(remove_orphan(c, cutoff, report));
    candidates.clear();
    return {};
  };
  STORE_TRY(engine_->list([&](const StoredEntry& entry) -> std::expected<void, StoreError> {
    if (entry.modified_at > cutoff) return {};
    if (entry.hash) {
      auto known = db_.read(
          [&](SqlConnection& db) { return exists(db, "SELECT 1 FROM chunks WHERE hash = ?1", entry.hash->bytes); });
      if (!known) return std::unexpected(known.error());
      if (*known) return {};
    }
    candidates.push_back(entry);
    if (candidates.size() >= SWEEP_BATCH) STORE_TRY(remove_candidates());
    return {};
  }));
  STORE_TRY(remove_candidates());
  return report;
}

}  // namespace kelvo::server
