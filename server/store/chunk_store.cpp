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
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

// Removals per collector transaction: bounds how long the collector holds the write lock.
constexpr std::int64_t GC_BATCH = 1000;

// read_file reads a stored chunk file of `expected_size` bytes into a buffer of `buffers`.
std::expected<SharedChunk, StoreError> read_file(const std::filesystem::path& path, std::uint64_t expected_size,
                                                 ChunkBufferPool& buffers) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        internal_error("stored chunk unreadable: " + path.filename().string() + ": " + std::strerror(errno)));
  struct stat st {};
  SharedChunk content;
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (static_cast<std::uint64_t>(st.st_size) != expected_size || expected_size > CHUNK_SIZE) {
    problem = "size " + std::to_string(st.st_size) + " instead of " + std::to_string(expected_size);
  } else {
    content = buffers.take(expected_size);
    const std::span<std::uint8_t> bytes = content->bytes();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        problem = n < 0 ? std::strerror(errno) : "file shorter than recorded";
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!problem.empty())
    return std::unexpected(internal_error("stored chunk " + path.filename().string() + ": " + problem));
  return content;
}

bool is_hex_name(const std::string& name) {
  if (name.size() != 2 * ChunkHash::SIZE) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::expected<std::unique_ptr<ChunkStore>, StoreError> ChunkStore::open(std::filesystem::path root, Database& db,
                                                                        Clock clock) {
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
  if (content.size() > CHUNK_SIZE)
    return std::unexpected(StoreError{Kind::ChunkTooLarge, std::to_string(content.size())});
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
  auto recorded = db_.write([&](SqliteDb& db) -> std::expected<void, StoreError> {
    STORE_TRY(run(db,
                  "INSERT INTO chunks (hash, size, refs, touched_at) VALUES (?1, ?2, 0, ?3) "
                  "ON CONFLICT (hash) DO UPDATE SET touched_at = max(touched_at, excluded.touched_at)",
                  hash.bytes, content.size(), now));
    return run(db, "INSERT OR IGNORE INTO chunk_owners (account, hash) SELECT name, ?2 FROM accounts WHERE name = ?1",
               account.name, hash.bytes);
  });
  if (!recorded) return std::unexpected(recorded.error());
  return DurabilityClass::Durable;
}

std::expected<bool, StoreError> ChunkStore::has(const Account& account, const ChunkHash& hash) {
  return db_.read([&](SqliteDb& db) {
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
  // scan sorts the distinct hashes into missing ones and held-but-unreferenced ones; with
  // `touch` it also restarts the grace of the latter.
  struct Scan {
    std::vector<ChunkHash> missing;
    std::size_t unreferenced = 0;
  };
  const std::int64_t now = clock_();
  auto scan = [&](SqliteDb& db, bool touch) -> std::expected<Scan, StoreError> {
    Scan result;
    for (const ChunkHash& hash : distinct) {
      auto refs = one<std::int64_t>(
          db, "SELECT c.refs FROM chunk_owners o JOIN chunks c ON c.hash = o.hash WHERE o.account = ?1 AND o.hash = ?2",
          account.name, hash.bytes);
      if (!refs) return std::unexpected(refs.error());
      if (!*refs) {
        result.missing.push_back(hash);
        continue;
      }
      if (**refs != 0) continue;
      ++result.unreferenced;
      if (touch)
        STORE_TRY(run(db, "UPDATE chunks SET touched_at = max(touched_at, ?2) WHERE hash = ?1", hash.bytes, now));
    }
    return result;
  };
  auto first = db_.read([&](SqliteDb& db) { return scan(db, false); });
  if (!first) return std::unexpected(first.error());
  if (first->unreferenced == 0) return std::move(first->missing);
  // Some held chunks are unreferenced: look again under the write lock, touching them, so the
  // collector cannot take them between this answer and the commit.
  auto second = db_.write([&](SqliteDb& db) { return scan(db, true); });
  if (!second) return std::unexpected(second.error());
  return std::move(second->missing);
}

std::expected<SharedChunk, StoreError> ChunkStore::read(const Account& account, const ChunkHash& hash, Verify verify) {
  auto size = db_.read([&](SqliteDb& db) -> std::expected<std::uint64_t, StoreError> {
    auto size = one<std::uint64_t>(
        db, "SELECT c.size FROM chunk_owners o JOIN chunks c ON c.hash = o.hash WHERE o.account = ?1 AND o.hash = ?2",
        account.name, hash.bytes);
    if (!size) return std::unexpected(size.error());
    if (!*size) return std::unexpected(StoreError{Kind::NoSuchChunk, hash.to_hex()});
    return **size;
  });
  if (!size) return std::unexpected(size.error());
  auto content = read_file(path_of(hash), *size, *buffers_);
  if (!content) return content;
  if (verify == Verify::Yes && !verify_chunk(hash, (*content)->bytes()))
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
    auto batch = db_.write([&](SqliteDb& db) -> std::expected<std::vector<Victim>, StoreError> {
      auto rows = all<std::tuple<std::vector<std::uint8_t>, std::int64_t>>(
          db, "SELECT hash, size FROM chunks WHERE refs = 0 AND touched_at <= ?1 LIMIT ?2", cutoff, GC_BATCH);
      if (!rows) return std::unexpected(rows.error());
      std::vector<Victim> victims;
      for (const auto& [bytes, size] : *rows) {
        if (bytes.size() != ChunkHash::SIZE)
          return std::unexpected(internal_error("chunk record with a malformed hash"));
        Victim v{{}, size};
        std::copy(bytes.begin(), bytes.end(), v.hash.bytes.begin());
        victims.push_back(v);
      }
      for (const Victim& v : victims) STORE_TRY(run(db, "DELETE FROM chunks WHERE hash = ?1", v.hash.bytes));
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
      auto known =
          db_.read([&](SqliteDb& db) { return exists(db, "SELECT 1 FROM chunks WHERE hash = ?1", hash.bytes); });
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
