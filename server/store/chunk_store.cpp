#include "server/store/chunk_store.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

// Removals per collector transaction: bounds how long the collector holds the write lock.
constexpr std::int64_t GC_BATCH = 1000;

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

  std::shared_lock lock(gc_lock_);
  STORE_TRY(engine_->store(hash, content));
  const std::int64_t now = clock_();
  auto recorded = db_.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
    STORE_TRY(
        run(db,
            "INSERT INTO chunks (hash, size, refs, touched_at, anchored_at, damaged) VALUES (?1, ?2, 0, ?3, ?3, 0) "
            "ON CONFLICT (hash) DO UPDATE SET touched_at = CASE WHEN chunks.touched_at > excluded.touched_at "
            "THEN chunks.touched_at ELSE excluded.touched_at END, anchored_at = CASE WHEN chunks.anchored_at > "
            "excluded.anchored_at THEN chunks.anchored_at ELSE excluded.anchored_at END, damaged = 0",
            hash.bytes, content.size(), now));
    return run(db,
               "INSERT INTO chunk_owners (account, hash) SELECT name, ?2 FROM accounts WHERE name = ?1 "
               "ON CONFLICT DO NOTHING",
               account.name, hash.bytes);
  });
  if (!recorded) return std::unexpected(recorded.error());
  return DurabilityClass::Durable;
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
          "SELECT c.refs, c.damaged, c.anchored_at FROM chunk_owners o JOIN chunks c ON c.hash = o.hash "
          "WHERE o.account = ?1 AND o.hash = ?2",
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
                          "WHERE o.account = ?1 AND o.hash = ?2",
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

std::expected<GcChunks, StoreError> ChunkStore::collect(std::int64_t grace_secs) {
  std::unique_lock lock(gc_lock_);
  const std::int64_t cutoff = clock_() - grace_secs;
  GcChunks report;
  for (;;) {
    auto batch = db_.write([&](SqlConnection& db) -> std::expected<std::vector<ChunkRecord>, StoreError> {
      auto rows = all<std::tuple<std::vector<std::uint8_t>, std::uint64_t>>(
          db, "SELECT hash, size FROM chunks WHERE refs = 0 AND touched_at <= ?1 LIMIT ?2", cutoff, GC_BATCH);
      if (!rows) return std::unexpected(rows.error());
      std::vector<ChunkRecord> victims;
      for (const auto& [bytes, size] : *rows) {
        auto hash = hash_of_blob(bytes);
        if (!hash) return std::unexpected(hash.error());
        victims.push_back({*hash, size});
      }
      for (const ChunkRecord& v : victims) STORE_TRY(run(db, "DELETE FROM chunks WHERE hash = ?1", v.hash.bytes));
      return victims;
    });
    if (!batch) return std::unexpected(batch.error());
    for (const ChunkRecord& v : *batch) {
      // A copy already gone is fine: the record was the last trace. One that cannot be removed
      // now is left to the sweep, which finds it without a record.
      if (auto removed = engine_->remove(engine_->name_of(v.hash)); removed && *removed) report.bytes_freed += v.size;
      ++report.chunks_removed;
    }
    // Another server sharing the engine may have stored and recorded one of these chunks again
    // between the removal of its record and of its copy: such a record is marked damaged, so
    // that the next upload is asked for the content instead of trusting a copy that is gone.
    if (!batch->empty())
      STORE_TRY(db_.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
        for (const ChunkRecord& v : *batch)
          STORE_TRY(run(db, "UPDATE chunks SET damaged = 1 WHERE hash = ?1", v.hash.bytes));
        return {};
      }));
    if (batch->size() < static_cast<std::size_t>(GC_BATCH)) return report;
  }
}

std::expected<void, StoreError> ChunkStore::remove_orphan(const StoredEntry& entry, std::int64_t cutoff,
                                                          GcChunks& report) {
  std::unique_lock lock(gc_lock_);
  // Checked again under the lock: a put may have recorded the chunk, or rewritten it, meanwhile.
  auto now = engine_->stat(entry.name);
  if (!now) return std::unexpected(now.error());
  if (!*now || (*now)->modified_at > cutoff) return {};
  if (entry.hash) {
    auto known = db_.read(
        [&](SqlConnection& db) { return exists(db, "SELECT 1 FROM chunks WHERE hash = ?1", entry.hash->bytes); });
    if (!known) return std::unexpected(known.error());
    if (*known) return {};
  }
  auto removed = engine_->remove(entry.name);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) {
    ++report.chunks_removed;
    report.bytes_freed += (*now)->size;
  }
  return {};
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
