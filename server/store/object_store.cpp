#include "server/store/object_store.h"

#include <unordered_map>

#include "server/store/naming.h"
#include "server/store/object_rows.h"
#include "server/store/secret.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

StoreError invalid_manifest(std::string why) { return {Kind::InvalidManifest, std::move(why)}; }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Cursors are the last key of the page, hex-encoded: opaque to the client, and checked on
// return to lie inside the listing they belong to.
std::string encode_cursor(std::string_view key) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

std::optional<std::string> decode_cursor(std::string_view cursor, std::string_view prefix, std::size_t max_bytes) {
  if (cursor.size() > 2 * max_bytes) return std::nullopt;
  auto bytes = from_hex(cursor);
  if (!bytes) return std::nullopt;
  std::string key(bytes->begin(), bytes->end());
  if (key.empty() || key.find('\0') != std::string::npos || !starts_with(key, prefix)) return std::nullopt;
  return key;
}

}  // namespace

std::optional<StoreError> ObjectStore::check_key_of(const Account& account, std::string_view key) const {
  return check_key_in_home(account, key, options_.max_key_bytes);
}

std::optional<StoreError> ObjectStore::check_manifest(const Account& account, const Manifest& manifest) const {
  if (auto bad = check_key_of(account, manifest.key)) return bad;
  if (manifest.version != MANIFEST_VERSION) return invalid_manifest("unsupported version " + std::to_string(manifest.version));
  if (manifest.chunks.size() > options_.max_chunks)
    return invalid_manifest("more than " + std::to_string(options_.max_chunks) + " chunks");
  if (manifest.content_type && manifest.content_type->size() > options_.max_content_type_bytes)
    return invalid_manifest("content type longer than " + std::to_string(options_.max_content_type_bytes) + " bytes");
  if (auto valid = validate(manifest); !valid) return invalid_manifest(to_string(valid.error()));
  std::unordered_map<ChunkHash, std::uint64_t> lengths;
  for (const ChunkRef& ref : manifest.chunks) {
    if (ref.len > CHUNK_SIZE) return invalid_manifest("chunk " + ref.hash.to_hex() + " longer than 4 MiB");
    auto [it, inserted] = lengths.emplace(ref.hash, ref.len);
    if (!inserted && it->second != ref.len) return invalid_manifest("chunk " + ref.hash.to_hex() + " listed with two lengths");
  }
  return std::nullopt;
}

std::expected<std::vector<ChunkHash>, StoreError> ObjectStore::put_manifest(const Account& account, const Manifest& manifest) {
  if (auto bad = check_manifest(account, manifest)) return std::unexpected(*bad);
  return chunks_.missing(account, manifest);
}

std::expected<DurabilityClass, StoreError> ObjectStore::commit(const Account& account, const Manifest& manifest) {
  if (auto bad = check_manifest(account, manifest)) return std::unexpected(*bad);
  const std::vector<std::uint8_t> blob = encode_chunk_list(manifest.chunks);
  std::unordered_map<ChunkHash, std::uint64_t> lengths;
  for (const ChunkRef& ref : manifest.chunks) lengths.emplace(ref.hash, ref.len);
  const std::int64_t now = clock_();

  auto committed = db_.write([&](SqliteDb& c) -> std::expected<void, StoreError> {
    {
      auto live = c.query("SELECT 1 FROM accounts WHERE name = ?1");
      if (!live) return std::unexpected(live.error());
      live->bind(1, account.name);
      auto row = live->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(StoreError{Kind::NoSuchUser, account.name});
    }
    std::uint64_t missing = 0;
    for (const ChunkHash& hash : distinct_hashes(manifest.chunks)) {
      auto q = c.query("SELECT c.size FROM chunk_owners o JOIN chunks c ON c.hash = o.hash WHERE o.account = ?1 AND o.hash = ?2");
      if (!q) return std::unexpected(q.error());
      q->bind(1, account.name).bind_blob(2, hash.bytes);
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        ++missing;
      } else if (static_cast<std::uint64_t>(q->int64(0)) != lengths[hash]) {
        return std::unexpected(StoreError{Kind::ChunkLengthMismatch, hash.to_hex()});
      }
    }
    if (missing > 0) return std::unexpected(StoreError{Kind::MissingChunks, std::to_string(missing)});
    {
      auto old = c.query("SELECT chunks FROM objects WHERE key = ?1");
      if (!old) return std::unexpected(old.error());
      old->bind(1, manifest.key);
      auto row = old->next();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        if (auto released = release_chunks(c, old->blob(0), now); !released) return released;
      }
    }
    if (auto added = add_refs(c, manifest.chunks); !added) return added;
    auto put = c.query(
        "INSERT INTO objects (key, version, size, mtime, content_type, expires_at, class, chunks) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (key) DO UPDATE SET version = excluded.version, size = excluded.size, mtime = excluded.mtime, "
        "content_type = excluded.content_type, expires_at = excluded.expires_at, class = excluded.class, "
        "chunks = excluded.chunks");
    if (!put) return std::unexpected(put.error());
    put->bind(1, manifest.key)
        .bind(2, static_cast<std::int64_t>(manifest.version))
        .bind(3, static_cast<std::int64_t>(manifest.size))
        .bind(4, manifest.mtime)
        .bind(5, manifest.content_type)
        .bind(6, manifest.expires_at)
        .bind(7, static_cast<std::int64_t>(DurabilityClass::Durable))
        .bind_blob(8, blob);
    return put->run();
  });
  if (!committed) return std::unexpected(committed.error());
  return DurabilityClass::Durable;
}

std::expected<Manifest, StoreError> ObjectStore::get(const Account& account, std::string_view key) {
  if (auto bad = check_key_of(account, key)) return std::unexpected(*bad);
  return db_.read([&](SqliteDb& c) -> std::expected<Manifest, StoreError> {
    auto q = c.query("SELECT version, size, mtime, content_type, expires_at, chunks FROM objects WHERE key = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, key);
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
    Manifest m;
    m.version = static_cast<std::uint8_t>(q->int64(0));
    m.key = std::string(key);
    m.size = static_cast<std::uint64_t>(q->int64(1));
    m.mtime = q->int64(2);
    if (!q->is_null(3)) m.content_type = q->text(3);
    if (!q->is_null(4)) m.expires_at = q->int64(4);
    auto chunks = decode_chunk_list(q->blob(5));
    if (!chunks) return std::unexpected(chunks.error());
    m.chunks = std::move(*chunks);
    return m;
  });
}

std::expected<ObjectStat, StoreError> ObjectStore::stat(const Account& account, std::string_view key) {
  if (auto bad = check_key_of(account, key)) return std::unexpected(*bad);
  return db_.read([&](SqliteDb& c) -> std::expected<ObjectStat, StoreError> {
    auto q = c.query("SELECT size, mtime, class FROM objects WHERE key = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, key);
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
    auto cls = durability_from_index(static_cast<std::uint32_t>(q->int64(2)));
    return ObjectStat{static_cast<std::uint64_t>(q->int64(0)), q->int64(1), cls.value_or(DurabilityClass::Durable)};
  });
}

std::expected<DurabilityClass, StoreError> ObjectStore::remove(const Account& account, std::string_view key) {
  if (auto bad = check_key_of(account, key)) return std::unexpected(*bad);
  const std::int64_t now = clock_();
  auto removed = db_.write([&](SqliteDb& c) -> std::expected<void, StoreError> {
    {
      auto q = c.query("SELECT chunks FROM objects WHERE key = ?1");
      if (!q) return std::unexpected(q.error());
      q->bind(1, key);
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
      if (auto released = release_chunks(c, q->blob(0), now); !released) return released;
    }
    for (const char* sql : {"DELETE FROM objects WHERE key = ?1", "DELETE FROM links WHERE key = ?1"}) {
      auto del = c.query(sql);
      if (!del) return std::unexpected(del.error());
      del->bind(1, key);
      if (auto done = del->run(); !done) return done;
    }
    return {};
  });
  if (!removed) return std::unexpected(removed.error());
  return DurabilityClass::Durable;
}

std::expected<ListPage, StoreError> ObjectStore::list(const Account& account, std::string_view prefix,
                                                      const std::optional<std::string>& cursor, std::size_t page_size) {
  if (!prefix.empty()) {
    if (auto bad = check_key(prefix, options_.max_key_bytes)) return std::unexpected(*bad);
  }
  const std::string home = account.home_prefix();
  std::string effective;
  if (starts_with(prefix, home)) {
    effective = prefix;
  } else if (starts_with(home, prefix)) {
    effective = home;
  } else {
    return std::unexpected(StoreError{Kind::OutsideHome, std::string(prefix)});
  }
  std::optional<std::string> after;
  if (cursor) {
    after = decode_cursor(*cursor, effective, options_.max_key_bytes);
    if (!after) return std::unexpected(StoreError{Kind::InvalidCursor, ""});
  }
  const std::size_t size = page_size == 0 ? options_.page_size : page_size;
  const std::string end = prefix_end(effective);

  return db_.read([&](SqliteDb& c) -> std::expected<ListPage, StoreError> {
    auto q = after ? c.query("SELECT key FROM objects WHERE key > ?1 AND key < ?2 ORDER BY key LIMIT ?3")
                   : c.query("SELECT key FROM objects WHERE key >= ?1 AND key < ?2 ORDER BY key LIMIT ?3");
    if (!q) return std::unexpected(q.error());
    q->bind(1, after ? *after : effective).bind(2, end).bind(3, static_cast<std::int64_t>(size) + 1);
    ListPage page;
    page.keys.reserve(size);
    for (;;) {
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (page.keys.size() == size) {
        // One row beyond the page: there is more, continue after the page's last key.
        page.cursor = encode_cursor(page.keys.back());
        break;
      }
      page.keys.push_back(q->text(0));
    }
    return page;
  });
}

}  // namespace kelvo::server
