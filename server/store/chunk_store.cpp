#include "server/store/chunk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "server/store/durable_file.h"
#include "server/store/secret.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

// Removals per collector transaction: bounds how long the collector holds the write lock.
constexpr std::int64_t GC_BATCH = 1000;

// Files the sweep gathers before checking them under the lock.
constexpr std::size_t SWEEP_BATCH = 1000;

// read_file reads a stored chunk file of `expected_size` bytes into a buffer of `buffers`.
std::expected<SharedChunk, ChunkFileError> read_file(const std::filesystem::path& path, std::uint64_t expected_size,
                                                     ChunkBufferPool& buffers) {
  auto file = ChunkFile::open(path, expected_size);
  if (!file) return std::unexpected(file.error());
  SharedChunk content = buffers.take(expected_size);
  if (auto read = file->read_exact(0, content->bytes()); !read) return std::unexpected(read.error());
  return content;
}

// read_checked reads a chunk file and, with `verify`, checks it against its hash.
std::expected<SharedChunk, ChunkFileError> read_checked(const std::filesystem::path& path, const ChunkRecord& chunk,
                                                        bool verify, ChunkBufferPool& buffers) {
  auto content = read_file(path, chunk.size, buffers);
  if (content && verify && !verify_chunk(chunk.hash, (*content)->bytes()))
    return std::unexpected(ChunkFileError{"content does not match its hash", true});
  return content;
}

bool is_hex_name(const std::string& name) {
  if (name.size() != 2 * ChunkHash::SIZE) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<ChunkHash> hash_named(const std::string& name) {
  if (!is_hex_name(name)) return std::nullopt;
  auto bytes = from_hex(name);
  ChunkHash hash;
  std::copy(bytes->begin(), bytes->end(), hash.bytes.begin());
  return hash;
}

std::expected<ChunkHash, StoreError> hash_of_blob(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != ChunkHash::SIZE) return std::unexpected(internal_error("chunk record with a malformed hash"));
  ChunkHash hash;
  std::copy(bytes.begin(), bytes.end(), hash.bytes.begin());
  return hash;
}

// older_than tells whether the file at `path` was last changed at or before `cutoff`, and its size.
bool older_than(const std::filesystem::path& path, std::int64_t cutoff, std::uint64_t* size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return st.st_mtim.tv_sec <= cutoff;
}

}  // namespace

std::expected<std::unique_ptr<ChunkStore>, StoreError> ChunkStore::open(std::filesystem::path root, Database& db,
                                                                        Clock clock, std::int64_t grace_secs,
                                                                        FreeSpace& space) {
  std::error_code ec;
  const auto tmp = root / "tmp";
  if (auto made = make_dirs_durably(tmp); !made) return std::unexpected(made.error());
  for (const auto& dir : {root, tmp})
    if (auto kept = keep_private(dir); !kept) return std::unexpected(kept.error());
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) std::filesystem::remove(entry.path(), ec);
  if (ec) return std::unexpected(internal_error("cleaning " + tmp.string() + ": " + ec.message()));
  return std::unique_ptr<ChunkStore>(new ChunkStore(std::move(root), db, std::move(clock), grace_secs, space));
}

std::filesystem::path ChunkStore::path_of(const ChunkHash& hash) const {
  const std::string hex = hash.to_hex();
  return root_ / hex.substr(0, 2) / hex.substr(2, 2) / hex;
}

bool ChunkStore::holds_exactly(const ChunkHash& hash, std::span<const std::uint8_t> content) {
  auto stored = read_file(path_of(hash), content.size(), *buffers_);
  return stored && std::equal(content.begin(), content.end(), (*stored)->bytes().begin());
}

std::expected<DurabilityClass, StoreError> ChunkStore::put(const Account& account, const ChunkHash& hash,
                                                           std::span<const std::uint8_t> content) {
  if (content.size() > CHUNK_SIZE)
    return std::unexpected(StoreError{Kind::ChunkTooLarge, std::to_string(content.size())});
  if (!verify_chunk(hash, content)) return std::unexpected(StoreError{Kind::ChunkHashMismatch, hash.to_hex()});

  std::shared_lock lock(gc_lock_);
  // A file already there may have been damaged since it was written: it is kept only when it
  // holds exactly these (verified) bytes, and otherwise replaced through the durable path.
  if (!holds_exactly(hash, content)) {
    STORE_TRY(space_.take(content.size()));
    STORE_TRY(write_file_durably(root_ / "tmp", path_of(hash), content));
  }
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
  auto content = read_checked(path_of(hash), {hash, size}, verify == Verify::Yes || damaged, *buffers_);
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
  auto file = ChunkFile::open(path_of(hash), size);
  if (!file) {
    if (file.error().damaged) STORE_TRY(mark_damaged(hash, true));
    return std::unexpected(internal_error("stored chunk " + hash.to_hex() + ": " + file.error().text));
  }
  return std::move(*file);
}

std::expected<std::optional<std::string>, StoreError> ChunkStore::check(const ChunkRecord& chunk) {
  auto content = read_checked(path_of(chunk.hash), chunk, true, *buffers_);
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
      // A file already gone is fine: the record was the last trace.
      if (::unlink(path_of(v.hash).c_str()) == 0) report.bytes_freed += v.size;
      ++report.chunks_removed;
    }
    if (batch->size() < static_cast<std::size_t>(GC_BATCH)) return report;
  }
}

bool ChunkStore::remove_orphan(const std::filesystem::path& path, const std::optional<ChunkHash>& hash,
                               std::int64_t cutoff, GcChunks& report) {
  std::unique_lock lock(gc_lock_);
  std::uint64_t size = 0;
  // Checked again under the lock: a put may have recorded the chunk, or rewritten the file, meanwhile.
  if (!older_than(path, cutoff, &size)) return true;
  if (hash) {
    auto known =
        db_.read([&](SqlConnection& db) { return exists(db, "SELECT 1 FROM chunks WHERE hash = ?1", hash->bytes); });
    if (!known) return false;
    if (*known) return true;
  }
  if (::unlink(path.c_str()) == 0) {
    ++report.chunks_removed;
    report.bytes_freed += size;
  }
  return true;
}

std::expected<GcChunks, StoreError> ChunkStore::sweep_orphans(std::int64_t grace_secs) {
  const std::int64_t cutoff = clock_() - grace_secs;
  GcChunks report;
  struct Candidate {
    std::filesystem::path path;
    std::optional<ChunkHash> hash;  // none for a temporary file
  };
  std::vector<Candidate> candidates;
  auto remove_candidates = [&]() -> std::expected<void, StoreError> {
    for (const Candidate& c : candidates)
      if (!remove_orphan(c.path, c.hash, cutoff, report))
        return std::unexpected(internal_error("sweeping " + c.path.string() + ": database unavailable"));
    candidates.clear();
    return {};
  };
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    const auto& path = it->path();
    // Files and folders made before they were created private are tightened on the way.
    if (auto kept = keep_private(path); !kept) return std::unexpected(kept.error());
    if (!it->is_regular_file(ec)) continue;
    const bool in_tmp = path.parent_path() == root_ / "tmp";
    const std::optional<ChunkHash> hash = in_tmp ? std::nullopt : hash_named(path.filename().string());
    if (!in_tmp && (!hash || path != path_of(*hash))) continue;
    std::uint64_t size = 0;
    if (!older_than(path, cutoff, &size)) continue;
    if (hash) {
      auto known =
          db_.read([&](SqlConnection& db) { return exists(db, "SELECT 1 FROM chunks WHERE hash = ?1", hash->bytes); });
      if (!known) return std::unexpected(known.error());
      if (*known) continue;
    }
    candidates.push_back({path, hash});
    if (candidates.size() >= SWEEP_BATCH) STORE_TRY(remove_candidates());
  }
  if (ec) return std::unexpected(internal_error("walking " + root_.string() + ": " + ec.message()));
  STORE_TRY(remove_candidates());
  return report;
}

}  // namespace kelvo::server
