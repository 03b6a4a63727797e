#include "server/store/chunk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "server/store/durable_file.h"
#include "server/store/secret.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

std::span<const std::uint8_t> bytes_of(const ChunkHash& hash) { return hash.bytes; }

// Removals per collector transaction: bounds how long the collector holds the write lock.
constexpr std::int64_t GC_BATCH = 1000;

std::expected<std::vector<std::uint8_t>, StoreError> read_file(const std::filesystem::path& path, std::uint64_t expected_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(internal_error("stored chunk unreadable: " + path.filename().string() + ": " + std::strerror(errno)));
  struct stat st {};
  std::vector<std::uint8_t> content;
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (static_cast<std::uint64_t>(st.st_size) != expected_size || expected_size > CHUNK_SIZE) {
    problem = "size " + std::to_string(st.st_size) + " instead of " + std::to_string(expected_size);
  } else {
    content.resize(expected_size);
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        problem = n < 0 ? std::strerror(errno) : "file shorter than recorded";
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!problem.empty()) return std::unexpected(internal_error("stored chunk " + path.filename().string() + ": " + problem));
  return content;
}

bool is_hex_name(const std::string& name) {
  if (name.size() != 2 * ChunkHash::SIZE) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::expected<std::unique_ptr<ChunkStore>, StoreError> ChunkStore::open(std::filesystem::path root, Database& db, Clock clock) {
  std::error_code ec;
  const auto tmp = root / "tmp";
  if (auto made = make_dirs_durably(tmp); !made) return std::unexpected(internal_error(made.error()));
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) std::filesystem::remove(entry.path(), ec);
  if (ec) return std::unexpected(internal_error("cleaning " + tmp.string() + ": " + ec.message()));
  return std::unique_ptr<ChunkStore>(new ChunkStore(std::move(root), db, std::move(clock)));
}

std::filesystem::path ChunkStore::path_of(const ChunkHash& hash) const {
  const std::string hex = hash.to_hex();
  return root_ / hex.substr(0, 2) / hex.substr(2, 2) / hex;
}

std::expected<DurabilityClass, StoreError> ChunkStore::put(const Account& account, const ChunkHash& hash,
                                                           std::span<const std::uint8_t> content) {
  if (content.size() > CHUNK_SIZE) return std::unexpected(StoreError{Kind::ChunkTooLarge, std::to_string(content.size())});
  if (!verify_chunk(hash, content)) return std::unexpected(StoreError{Kind::ChunkHashMismatch, hash.to_hex()});

  std::shared_lock lock(gc_lock_);
  const auto path = path_of(hash);
  std::error_code ec;
  // A file already there is whole (files appear only by rename) and, named by its digest,
  // holds this very content: keep it.
  if (!std::filesystem::exists(path, ec)) {
    if (auto written = write_file_durably(root_ / "tmp", path, content); !written)
      return std::unexpected(internal_error(written.error()));
  }
  const std::int64_t now = clock_();
  auto recorded = db_.write([&](SqliteDb& c) -> std::expected<void, StoreError> {
    auto chunk = c.query(
        "INSERT INTO chunks (hash, size, refs, touched_at) VALUES (?1, ?2, 0, ?3) "
        "ON CONFLICT (hash) DO UPDATE SET touched_at = max(touched_at, excluded.touched_at)");
    if (!chunk) return std::unexpected(chunk.error());
    chunk->bind_blob(1, bytes_of(hash)).bind(2, static_cast<std::int64_t>(content.size())).bind(3, now);
    if (auto done = chunk->run(); !done) return done;
    auto owner = c.query("INSERT OR IGNORE INTO chunk_owners (account, hash) SELECT name, ?2 FROM accounts WHERE name = ?1");
    if (!owner) return std::unexpected(owner.error());
    owner->bind(1, account.name).bind_blob(2, bytes_of(hash));
    return owner->run();
  });
  if (!recorded) return std::unexpected(recorded.error());
  return DurabilityClass::Durable;
}

std::expected<bool, StoreError> ChunkStore::has(const Account& account, const ChunkHash& hash) {
  return db_.read([&](SqliteDb& c) -> std::expected<bool, StoreError> {
    auto q = c.query("SELECT 1 FROM chunk_owners WHERE account = ?1 AND hash = ?2");
    if (!q) return std::unexpected(q.error());
    q->bind(1, account.name).bind_blob(2, bytes_of(hash));
    return q->next();
  });
}

std::expected<std::vector<ChunkHash>, StoreError> ChunkStore::missing(const Account& account, const Manifest& manifest) {
  std::vector<ChunkHash> distinct;
  {
    std::unordered_set<ChunkHash> seen;
    for (const ChunkRef& ref : manifest.chunks)
      if (seen.insert(ref.hash).second) distinct.push_back(ref.hash);
  }
  // scan sorts the distinct hashes into missing ones and held-but-unreferenced ones; with
  // `touch` it also restarts the grace of the latter.
  struct Scan {
    std::vector<ChunkHash> missing;
    std::size_t unreferenced = 0;
  };
  const std::int64_t now = clock_();
  auto scan = [&](SqliteDb& c, bool touch) -> std::expected<Scan, StoreError> {
    Scan result;
    for (const ChunkHash& hash : distinct) {
      auto q = c.query(
          "SELECT c.refs FROM chunk_owners o JOIN chunks c ON c.hash = o.hash WHERE o.account = ?1 AND o.hash = ?2");
      if (!q) return std::unexpected(q.error());
      q->bind(1, account.name).bind_blob(2, bytes_of(hash));
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        result.missing.push_back(hash);
        continue;
      }
      if (q->int64(0) != 0) continue;
      ++result.unreferenced;
      if (!touch) continue;
      auto t = c.query("UPDATE chunks SET touched_at = max(touched_at, ?2) WHERE hash = ?1");
      if (!t) return std::unexpected(t.error());
      t->bind_blob(1, bytes_of(hash)).bind(2, now);
      if (auto done = t->run(); !done) return std::unexpected(done.error());
    }
    return result;
  };
  auto first = db_.read([&](SqliteDb& c) { return scan(c, false); });
  if (!first) return std::unexpected(first.error());
  if (first->unreferenced == 0) return std::move(first->missing);
  // Some held chunks are unreferenced: look again under the write lock, touching them, so the
  // collector cannot take them between this answer and the commit.
  auto second = db_.write([&](SqliteDb& c) { return scan(c, true); });
  if (!second) return std::unexpected(second.error());
  return std::move(second->missing);
}

std::expected<std::vector<std::uint8_t>, StoreError> ChunkStore::read(const Account& account, const ChunkHash& hash,
                                                                      Verify verify) {
  auto size = db_.read([&](SqliteDb& c) -> std::expected<std::int64_t, StoreError> {
    auto q = c.query("SELECT c.size FROM chunk_owners o JOIN chunks c ON c.hash = o.hash WHERE o.account = ?1 AND o.hash = ?2");
    if (!q) return std::unexpected(q.error());
    q->bind(1, account.name).bind_blob(2, bytes_of(hash));
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{Kind::NoSuchChunk, hash.to_hex()});
    return q->int64(0);
  });
  if (!size) return std::unexpected(size.error());
  auto content = read_file(path_of(hash), static_cast<std::uint64_t>(*size));
  if (!content) return content;
  if (verify == Verify::Yes && !verify_chunk(hash, *content))
    return std::unexpected(internal_error("stored chunk " + hash.to_hex() + " is corrupt"));
  return content;
}

std::expected<GcChunks, StoreError> ChunkStore::collect(std::int64_t grace_secs) {
  std::unique_lock lock(gc_lock_);
  const std::int64_t cutoff = clock_() - grace_secs;
  GcChunks report;
  for (;;) {
    struct Victim {
      ChunkHash hash;
      std::int64_t size;
    };
    auto batch = db_.write([&](SqliteDb& c) -> std::expected<std::vector<Victim>, StoreError> {
      std::vector<Victim> victims;
      auto q = c.query("SELECT hash, size FROM chunks WHERE refs = 0 AND touched_at <= ?1 LIMIT ?2");
      if (!q) return std::unexpected(q.error());
      q->bind(1, cutoff).bind(2, GC_BATCH);
      for (;;) {
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto blob = q->blob(0);
        if (blob.size() != ChunkHash::SIZE) return std::unexpected(internal_error("chunk record with a malformed hash"));
        Victim v{{}, q->int64(1)};
        std::copy(blob.begin(), blob.end(), v.hash.bytes.begin());
        victims.push_back(v);
      }
      for (const Victim& v : victims) {
        auto del = c.query("DELETE FROM chunks WHERE hash = ?1");
        if (!del) return std::unexpected(del.error());
        del->bind_blob(1, bytes_of(v.hash));
        if (auto done = del->run(); !done) return std::unexpected(done.error());
      }
      return victims;
    });
    if (!batch) return std::unexpected(batch.error());
    for (const Victim& v : *batch) {
      // A file already gone is fine: the record was the last trace.
      if (::unlink(path_of(v.hash).c_str()) == 0) report.bytes_freed += static_cast<std::uint64_t>(v.size);
      ++report.chunks_removed;
    }
    if (batch->size() < static_cast<std::size_t>(GC_BATCH)) return report;
  }
}

std::expected<GcChunks, StoreError> ChunkStore::sweep_orphans(std::int64_t grace_secs) {
  std::unique_lock lock(gc_lock_);
  const std::int64_t cutoff = clock_() - grace_secs;
  GcChunks report;
  auto older = [&](const std::filesystem::path& p, std::uint64_t* size) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return st.st_mtim.tv_sec <= cutoff;
  };
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto& path = it->path();
    const std::string name = path.filename().string();
    std::uint64_t size = 0;
    const bool in_tmp = path.parent_path() == root_ / "tmp";
    if (!in_tmp && !is_hex_name(name)) continue;
    if (!older(path, &size)) continue;
    if (!in_tmp) {
      auto bytes = from_hex(name);
      ChunkHash hash;
      std::copy(bytes->begin(), bytes->end(), hash.bytes.begin());
      if (path != path_of(hash)) continue;
      auto known = db_.read([&](SqliteDb& c) -> std::expected<bool, StoreError> {
        auto q = c.query("SELECT 1 FROM chunks WHERE hash = ?1");
        if (!q) return std::unexpected(q.error());
        q->bind_blob(1, bytes_of(hash));
        return q->next();
      });
      if (!known) return std::unexpected(known.error());
      if (*known) continue;
    }
    if (::unlink(path.c_str()) == 0) {
      ++report.chunks_removed;
      report.bytes_freed += size;
    }
  }
  if (ec) return std::unexpected(internal_error("walking " + root_.string() + ": " + ec.message()));
  return report;
}

}  // namespace kelvo::server
