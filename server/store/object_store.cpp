/*
 * Validates, stores, reads, lists and removes object manifests, keeping quota, disk space and
 * chunk reference counts in step. Upload takes two steps. put_manifest checks the manifest, quota
 * and free space, and returns the chunk hashes the account still has to send. commit, in one write
 * transaction, checks that every chunk is present and sound, sets the previous object aside,
 * adjusts use and refs, and inserts the row. remove sends objects to trash, or releases their
 * chunks at once for folder markers and recognised moves. list pages keys under a prefix with hex
 * cursors; scan returns summaries tagged from the stored chunk list.
 */
#include "server/store/object_store.h"

#include <algorithm>
#include <unordered_map>

#include "server/store/account_rows.h"
#include "server/store/naming.h"
#include "server/store/object_rows.h"
#include "server/store/quota.h"
#include "server/store/retained_rows.h"
#include "server/store/secret.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

StoreError invalid_manifest(std::string why) { return {Kind::InvalidManifest, std::move(why)}; }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// growth_of is how much replacing an object of `old_size` bytes (0: none) by one of `new_size`
// grows its account's use. Manifests are bounded far below 2^63 bytes (max_chunks of 4 MiB).
std::int64_t growth_of(std::uint64_t new_size, std::uint64_t old_size) {
  // Both sizes are made signed before subtracting, so a smaller object gives negative growth: 100
  // bytes replacing 300 gives -200.
  return static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(old_size);
}

// Cursors are the last key of the page, hex-encoded: opaque to the client, and checked on
// return to lie inside the listing they belong to.
std::string encode_cursor(std::string_view key) {
  // Hex of the raw key bytes: the key "ab" gives the cursor "6162".
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

std::optional<std::string> decode_cursor(std::string_view cursor, std::string_view prefix, std::size_t max_bytes) {
  // A cursor longer than twice max_bytes is rejected before decoding, since no allowed key encodes
  // longer. Once decoded, it must be a non-empty key without NUL inside the listing's prefix, so a
  // cursor from another prefix or account is refused.
  if (cursor.size() > 2 * max_bytes) return std::nullopt;
  auto bytes = from_hex(cursor);
  if (!bytes) return std::nullopt;
  std::string key(bytes->begin(), bytes->end());
  if (key.empty() || key.find('\0') != std::string::npos || !starts_with(key, prefix)) return std::nullopt;
  return key;
}

// tag_of_chunk_list is content_tag over the stored form of the chunk list. The chunk count
// after the dash also keeps S3 clients from taking the tag for an MD5 of the bytes.
std::string tag_of_chunk_list(std::span<const std::uint8_t> blob) {
  const auto digest = sha256(blob);
  // The tag is the first 16 digest bytes in hex, then a dash and the record count: a 3-chunk list
  // gives 32 hex digits, "-" and "3".
  return to_hex(std::span(digest).first(16)) + "-" + std::to_string(blob.size() / CHUNK_RECORD_BYTES);
}

}  // namespace

std::optional<StoreError> ObjectStore::check_key_of(const Account& account, std::string_view key) const {
  return check_key_in_home(account, key, options_.max_key_bytes);
}

std::optional<StoreError> ObjectStore::check_manifest(const Account& account, const Manifest& manifest) const {
  if (auto bad = check_key_of(account, manifest.key)) return bad;
  if (manifest.version != MANIFEST_VERSION)
    return invalid_manifest("unsupported version " + std::to_string(manifest.version));
  if (manifest.chunks.size() > options_.max_chunks)
    return invalid_manifest("more than " + std::to_string(options_.max_chunks) + " chunks");
  if (manifest.content_type && manifest.content_type->size() > options_.max_content_type_bytes)
    return invalid_manifest("content type longer than " + std::to_string(options_.max_content_type_bytes) + " bytes");
  // Size limits on chunk count and content type are checked before validate, so an oversized
  // manifest is refused early.
  if (auto valid = validate(manifest); !valid) return invalid_manifest(to_string(valid.error()));
  std::unordered_map<ChunkHash, std::uint64_t> lengths;
  for (const ChunkRef& ref : manifest.chunks) {
    if (ref.len > CHUNK_SIZE) return invalid_manifest("chunk " + ref.hash.to_hex() + " longer than 4 MiB");
    // lengths keeps the first length seen per hash; a hash may repeat, but listing it again with
    // another length fails.
    auto [it, inserted] = lengths.emplace(ref.hash, ref.len);
    if (!inserted && it->second != ref.len)
      return invalid_manifest("chunk " + ref.hash.to_hex() + " listed with two lengths");
  }
  return std::nullopt;
}

std::expected<void, StoreError> ObjectStore::check_quota(const Account& account, const Manifest& manifest) {
  return db_.read([&](SqlConnection& db) -> std::expected<void, StoreError> {
    auto old = one<std::uint64_t>(db, "SELECT size FROM objects WHERE key = ?1", manifest.key);
    if (!old) return std::unexpected(old.error());
    // An absent object counts as size 0, so a new object's growth is its whole size.
    return check_growth(db, account.name, growth_of(manifest.size, old->value_or(0)));
  });
}

std::expected<std::vector<ChunkHash>, StoreError> ObjectStore::put_manifest(const Account& account,
                                                                            const Manifest& manifest) {
  if (auto bad = check_manifest(account, manifest)) return std::unexpected(*bad);
  STORE_TRY(check_quota(account, manifest));
  auto want = chunks_.missing(account, manifest);
  // Returns early on an error, or when nothing is missing, which skips the space check.
  if (!want || want->empty()) return want;
  std::unordered_map<ChunkHash, std::uint64_t> lengths;
  for (const ChunkRef& ref : manifest.chunks) lengths.emplace(ref.hash, ref.len);
  std::uint64_t incoming = 0;
  // Free space is checked only for the bytes still to arrive, counting each distinct missing hash
  // once with its manifest length.
  for (const ChunkHash& hash : *want) incoming += lengths[hash];
  STORE_TRY(space_.check(incoming));
  return want;
}

std::expected<void, StoreError> ObjectStore::check_room(const Account& account, std::uint64_t bytes) {
  auto quota = db_.read([&](SqlConnection& db) {
    // bytes is capped at MAX_QUOTA before the signed cast, so a huge request cannot turn negative.
    // The quota is checked before the disk.
    return check_growth(db, account.name, static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, MAX_QUOTA)));
  });
  if (!quota) return quota;
  return space_.check(bytes);
}

std::expected<DurabilityClass, StoreError> ObjectStore::commit(const Account& account, const Manifest& manifest,
                                                               CommitMode mode) {
  // commit repeats check_manifest itself rather than relying on an earlier put_manifest.
  if (auto bad = check_manifest(account, manifest)) return std::unexpected(*bad);
  const std::vector<std::uint8_t> blob = encode_chunk_list(manifest.chunks);
  std::unordered_map<ChunkHash, std::uint64_t> lengths;
  for (const ChunkRef& ref : manifest.chunks) lengths.emplace(ref.hash, ref.len);
  const std::int64_t now = clock_();

  auto committed = db_.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
    STORE_TRY(require_account(db, account.name));
    std::uint64_t missing = 0;
    // Each distinct hash must be owned by this account. The query reports a dying chunk as
    // damaged, and an absent or damaged chunk counts as missing.
    for (const ChunkHash& hash : distinct_hashes(manifest.chunks)) {
      auto stored = one<std::tuple<std::uint64_t, bool>>(db,
                                                         "SELECT c.size, CASE WHEN c.dying_at IS NULL THEN "
                                                         "c.damaged ELSE 1 END FROM chunk_owners o JOIN chunks c "
                                                         "ON c.hash = o.hash WHERE o.account = ?1 AND o.hash = ?2",
                                                         account.name, hash.bytes);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored || std::get<bool>(**stored)) {
        ++missing;
      } else if (std::get<std::uint64_t>(**stored) != lengths[hash]) {
        return std::unexpected(StoreError{Kind::ChunkLengthMismatch, hash.to_hex()});
      }
    }
    // Only the number of missing chunks is reported; nothing has been written yet at this point.
    if (missing > 0) return std::unexpected(StoreError{Kind::MissingChunks, std::to_string(missing)});
    if (mode == CommitMode::IfAbsent) {
      auto taken = exists(db, "SELECT 1 FROM objects WHERE key = ?1", manifest.key);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return std::unexpected(StoreError{Kind::KeyExists, manifest.key});
    }
    // set_aside handles the object now at the key before the insert below. Growth is measured
    // against the bytes it reports released: 500 bytes replacing 300 released gives 200.
    auto aside = set_aside(db, account.name, manifest.key, blob, options_.max_versions, now);
    if (!aside) return std::unexpected(aside.error());
    const std::int64_t growth = growth_of(manifest.size, aside->released_bytes);
    // reclaim_room runs before check_growth, so any room it makes counts toward the quota check.
    STORE_TRY(reclaim_room(db, account.name, growth, now));
    STORE_TRY(check_growth(db, account.name, growth));
    // Refs are added once per distinct hash, matching release_chunks when this object's blob is
    // later released.
    STORE_TRY(add_refs(db, manifest.chunks));
    STORE_TRY(add_use(db, account.name, growth));
    return run(db,
               "INSERT INTO objects (key, version, size, mtime, content_type, expires_at, class, chunks) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
               manifest.key, manifest.version, manifest.size, manifest.mtime, manifest.content_type,
               manifest.expires_at, static_cast<std::int64_t>(DurabilityClass::Durable), blob);
  });
  if (!committed) return std::unexpected(committed.error());
  return DurabilityClass::Durable;
}

std::expected<Manifest, StoreError> ObjectStore::get(const Account& account, std::string_view key) {
  if (auto bad = check_key_of(account, key)) return std::unexpected(*bad);
  using Row = std::tuple<std::uint8_t, std::uint64_t, std::int64_t, std::optional<std::string>,
                         std::optional<std::int64_t>, std::vector<std::uint8_t>>;
  return db_.read([&](SqlConnection& db) -> std::expected<Manifest, StoreError> {
    auto row =
        one<Row>(db, "SELECT version, size, mtime, content_type, expires_at, chunks FROM objects WHERE key = ?1", key);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
    auto& [version, size, mtime, content_type, expires_at, chunk_list] = **row;
    auto chunks = decode_chunk_list(chunk_list);
    if (!chunks) return std::unexpected(chunks.error());
    Manifest m;
    m.version = version;
    m.key = std::string(key);
    m.size = size;
    m.mtime = mtime;
    m.content_type = std::move(content_type);
    m.expires_at = expires_at;
    m.chunks = std::move(*chunks);
    return m;
  });
}

std::expected<ObjectStat, StoreError> ObjectStore::stat(const Account& account, std::string_view key) {
  if (auto bad = check_key_of(account, key)) return std::unexpected(*bad);
  return db_.read([&](SqlConnection& db) -> std::expected<ObjectStat, StoreError> {
    auto row = one<std::tuple<std::uint64_t, std::int64_t, std::uint32_t>>(
        db, "SELECT size, mtime, class FROM objects WHERE key = ?1", key);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
    auto [size, mtime, cls] = **row;
    // A class index that durability_from_index does not know reads as Durable.
    return ObjectStat{size, mtime, durability_from_index(cls).value_or(DurabilityClass::Durable)};
  });
}

std::expected<DurabilityClass, StoreError> ObjectStore::remove(const Account& account, std::string_view key,
                                                               std::optional<std::string_view> moved_to) {
  if (auto bad = check_key_of(account, key)) return std::unexpected(*bad);
  if (moved_to) {
    if (auto bad = check_key_of(account, *moved_to)) return std::unexpected(*bad);
  }
  const std::int64_t now = clock_();
  auto removed = db_.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
    using Row = std::tuple<std::vector<std::uint8_t>, std::uint64_t>;
    auto object = one<Row>(db, "SELECT chunks, size FROM objects WHERE key = ?1", key);
    if (!object) return std::unexpected(object.error());
    if (!*object) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
    const auto& [chunks, size] = **object;
    // The key's links are deleted in every case, whether the object then goes to trash or is
    // dropped.
    STORE_TRY(run(db, "DELETE FROM links WHERE key = ?1", key));
    // A move is recognised only when moved_to is a different key that already holds an object with
    // the same chunk list blob and size; otherwise moved is false.
    auto moved =
        moved_to && *moved_to != key
            ? exists(db, "SELECT 1 FROM objects WHERE key = ?1 AND chunks = ?2 AND size = ?3", *moved_to, chunks, size)
            : std::expected<bool, StoreError>(false);
    if (!moved) return std::unexpected(moved.error());
    // An ordinary delete keeps the object as trash and returns without touching chunks or use
    // here. Folder markers and recognised moves fall through and drop the row at once.
    if (!is_folder_marker(key) && !*moved) {
      auto kept = retain_object(db, account.name, key, RetainedKind::Trash, now);
      if (!kept) return std::unexpected(kept.error());
      return {};
    }
    STORE_TRY(release_chunks(db, chunks, now));
    STORE_TRY(add_use(db, account.name, -static_cast<std::int64_t>(size)));
    STORE_TRY(run(db, "DELETE FROM objects WHERE key = ?1", key));
    if (!*moved) return {};
    // The earlier versions follow the content to its new name.
    STORE_TRY(run(db, "UPDATE retained SET key = ?3 WHERE key = ?2 AND account = ?1 AND kind = ?4", account.name, key,
                  *moved_to, static_cast<std::int64_t>(RetainedKind::Version)));
    // Versions are re-keyed first and then trimmed, since the target key may now hold more than
    // max_versions of them.
    return trim_versions(db, account.name, *moved_to, options_.max_versions, now);
  });
  if (!removed) return std::unexpected(removed.error());
  return DurabilityClass::Durable;
}

std::expected<std::vector<ObjectSummary>, StoreError> ObjectStore::scan(const Account& account, std::string_view from,
                                                                        bool exclusive, std::string_view end,
                                                                        std::size_t limit) {
  if (auto bad = check_key_of(account, from)) return std::unexpected(*bad);
  // The upper bound is the lower of end and the end of the home range, so a scan never leaves the
  // home; an empty end means the home's end.
  const std::string home_end = prefix_end(account.home_prefix());
  const std::string upper = end.empty() || std::string_view(home_end) < end ? home_end : std::string(end);
  const char* sql = exclusive ? "SELECT key, size, mtime, chunks FROM objects WHERE key > ?1 AND key < ?2 "
                                "ORDER BY key LIMIT ?3"
                              : "SELECT key, size, mtime, chunks FROM objects WHERE key >= ?1 AND key < ?2 "
                                "ORDER BY key LIMIT ?3";
  using Row = std::tuple<std::string, std::uint64_t, std::int64_t, std::vector<std::uint8_t>>;
  return db_.read([&](SqlConnection& db) -> std::expected<std::vector<ObjectSummary>, StoreError> {
    // from was checked to lie in the home, and rows come back in key order, at most limit of them.
    auto rows = all<Row>(db, sql, from, upper, static_cast<std::int64_t>(limit));
    if (!rows) return std::unexpected(rows.error());
    std::vector<ObjectSummary> objects;
    objects.reserve(rows->size());
    for (auto& [key, size, mtime, blob] : *rows) {
      // One malformed blob fails the whole scan.
      if (blob.size() % CHUNK_RECORD_BYTES != 0) return std::unexpected(internal_error("bad chunk list of " + key));
      objects.push_back({std::move(key), size, mtime, tag_of_chunk_list(blob)});
    }
    return objects;
  });
}

std::string ObjectStore::content_tag(const std::vector<ChunkRef>& chunks) {
  // Encoding first makes this tag equal the one scan derives from the stored blob of the same
  // chunks.
  return tag_of_chunk_list(encode_chunk_list(chunks));
}

std::expected<ListPage, StoreError> ObjectStore::list(const Account& account, std::string_view prefix,
                                                      const std::optional<std::string>& cursor, std::size_t page_size) {
  if (!prefix.empty()) {
    // An empty prefix skips check_key, which would reject it as empty.
    if (auto bad = check_key(prefix, options_.max_key_bytes)) return std::unexpected(*bad);
  }
  const std::string home = account.home_prefix();
  std::string effective;
  // Say the home prefix were "ada/": "ada/docs/" is used as it is, "" or "ad" widen only to
  // "ada/", and "bob/" is OutsideHome.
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
  // A page size of 0 means the configured default.
  const std::size_t size = page_size == 0 ? options_.page_size : page_size;
  const std::string end = prefix_end(effective);

  // The first page starts at the prefix inclusively; later pages start strictly after the cursor's
  // key.
  const char* sql = after ? "SELECT key FROM objects WHERE key > ?1 AND key < ?2 ORDER BY key LIMIT ?3"
                          : "SELECT key FROM objects WHERE key >= ?1 AND key < ?2 ORDER BY key LIMIT ?3";
  return db_.read([&](SqlConnection& db) -> std::expected<ListPage, StoreError> {
    // One row beyond the page tells that there is more.
    auto keys = all<std::string>(db, sql, after ? *after : effective, end, static_cast<std::int64_t>(size) + 1);
    if (!keys) return std::unexpected(keys.error());
    ListPage page{std::move(*keys), std::nullopt};
    if (page.keys.size() > size) {
      page.keys.resize(size);
      // The cursor is the last key kept, which the next page excludes with key > ?1.
      page.cursor = encode_cursor(page.keys.back());
    }
    return page;
  });
}

}  // namespace kelvo::server
