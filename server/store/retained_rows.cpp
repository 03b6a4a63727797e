/*
 * Moves object rows to and from the retained table and purges retained entries, all inside the
 * caller's write transaction. Keeping and restoring copy a row with INSERT ... SELECT, then delete
 * the source row, so chunks and use stay as they are. Every purge goes through purge_entry, which
 * releases the chunks, lowers the account's use through add_use and deletes the row. Each bulk
 * purge reads its ids first, then runs purge_each over them.
 */
#include "server/store/retained_rows.h"

#include <algorithm>
#include <vector>

#include "core/content/name_beside.h"
#include "server/store/object_rows.h"
#include "server/store/quota.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

std::int64_t kind_value(RetainedKind kind) { return static_cast<std::int64_t>(kind); }

// NO_LIMIT is the LIMIT of a query that wants every row after its OFFSET (SQLite has no
// LIMIT ALL, PostgreSQL no LIMIT -1).
constexpr std::int64_t NO_LIMIT = INT64_MAX;

// Purges in order and returns the first error it meets, leaving the rest unpurged.
std::expected<void, StoreError> purge_each(SqlConnection& db, const std::vector<std::int64_t>& ids, std::int64_t now) {
  for (std::int64_t id : ids) STORE_TRY(purge_entry(db, id, now));
  return {};
}

}  // namespace

std::expected<std::int64_t, StoreError> retain_object(SqlConnection& db, std::string_view account, std::string_view key,
                                                      RetainedKind kind, std::int64_t now) {
  // The copy adds the account, kind and time; when no object has the key, nothing is inserted and
  // the query yields no row.
  auto id = one<std::int64_t>(db,
                              "INSERT INTO retained (account, kind, key, version, size, mtime, content_type, "
                              "expires_at, class, chunks, retained_at) SELECT ?1, ?2, key, version, size, mtime, "
                              "content_type, expires_at, class, chunks, ?4 FROM objects WHERE key = ?3 RETURNING id",
                              account, kind_value(kind), key, now);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
  // Chunks and use stay untouched: the retained row now holds them.
  STORE_TRY(run(db, "DELETE FROM objects WHERE key = ?1", key));
  return **id;
}

std::expected<SetAside, StoreError> set_aside(SqlConnection& db, std::string_view account, std::string_view key,
                                              std::span<const std::uint8_t> incoming, std::size_t max_versions,
                                              std::int64_t now) {
  using Old = std::tuple<std::vector<std::uint8_t>, std::uint64_t>;
  auto old = one<Old>(db, "SELECT chunks, size FROM objects WHERE key = ?1", key);
  if (!old) return std::unexpected(old.error());
  // No object under the key: existed stays false and nothing is released.
  if (!*old) return SetAside{};
  const auto& [chunks, size] = **old;
  const bool same_content = std::ranges::equal(chunks, incoming);
  // Releasing frees the chunks and returns the size for the caller to take off the use; keeping
  // returns 0 because the retained version still counts.
  if (is_folder_marker(key) || same_content || max_versions == 0) {
    STORE_TRY(release_chunks(db, chunks, now));
    STORE_TRY(run(db, "DELETE FROM objects WHERE key = ?1", key));
    return SetAside{true, size};
  }
  auto kept = retain_object(db, account, key, RetainedKind::Version, now);
  if (!kept) return std::unexpected(kept.error());
  // Trimming after the retain counts the version just kept among the newest max_versions.
  STORE_TRY(trim_versions(db, account, key, max_versions, now));
  return SetAside{true, 0};
}

std::expected<void, StoreError> restore_entry(SqlConnection& db, std::int64_t id, std::string_view key) {
  STORE_TRY(run(db,
                "INSERT INTO objects (key, version, size, mtime, content_type, expires_at, class, chunks) "
                "SELECT ?2, version, size, mtime, content_type, expires_at, class, chunks FROM retained WHERE id = ?1",
                id, key));
  // No row copied means no entry has that id.
  if (db.changes() == 0) return std::unexpected(StoreError{Kind::NoSuchEntry, std::to_string(id)});
  return run(db, "DELETE FROM retained WHERE id = ?1", id);
}

std::expected<void, StoreError> purge_entry(SqlConnection& db, std::int64_t id, std::int64_t now) {
  using Row = std::tuple<std::string, std::vector<std::uint8_t>, std::uint64_t>;
  auto entry = one<Row>(db, "SELECT account, chunks, size FROM retained WHERE id = ?1", id);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::unexpected(StoreError{Kind::NoSuchEntry, std::to_string(id)});
  const auto& [account, chunks, size] = **entry;
  // add_use keeps the use from going below zero.
  STORE_TRY(release_chunks(db, chunks, now));
  STORE_TRY(add_use(db, account, -static_cast<std::int64_t>(size)));
  return run(db, "DELETE FROM retained WHERE id = ?1", id);
}

std::expected<std::uint64_t, StoreError> purge_retained_before(SqlConnection& db, std::int64_t cutoff,
                                                               std::int64_t now) {
  // The count returned is the number of ids read here.
  auto ids = all<std::int64_t>(db, "SELECT id FROM retained WHERE retained_at <= ?1", cutoff);
  if (!ids) return std::unexpected(ids.error());
  STORE_TRY(purge_each(db, *ids, now));
  return ids->size();
}

std::expected<void, StoreError> trim_versions(SqlConnection& db, std::string_view account, std::string_view key,
                                              std::size_t max_versions, std::int64_t now) {
  // Newest first by id; OFFSET ?4 skips the max_versions to keep and LIMIT ?5 takes the rest. With
  // max_versions 3 over ids 10 to 14, ids 11 and 10 are purged.
  auto ids = all<std::int64_t>(db,
                               "SELECT id FROM retained WHERE key = ?1 AND kind = ?2 AND account = ?3 "
                               "ORDER BY id DESC LIMIT ?5 OFFSET ?4",
                               key, kind_value(RetainedKind::Version), account, static_cast<std::int64_t>(max_versions),
                               NO_LIMIT);
  if (!ids) return std::unexpected(ids.error());
  return purge_each(db, *ids, now);
}

std::expected<void, StoreError> reclaim_room(SqlConnection& db, std::string_view account, std::int64_t growth,
                                             std::int64_t now) {
  // The use is read again on each pass because each purge lowers it.
  for (;;) {
    auto usage = usage_of(db, account);
    if (!usage) return std::unexpected(usage.error());
    // Same test as check_growth without retained room: quota 1000, used 950, growth 100 does not
    // fit; purging an 80-byte entry leaves 870, and 100 fits in 130.
    const bool fits = usage->quota == 0 || growth <= 0 ||
                      (usage->used <= usage->quota && static_cast<std::uint64_t>(growth) <= usage->quota - usage->used);
    if (fits) return {};
    auto oldest = one<std::int64_t>(db, "SELECT id FROM retained WHERE account = ?1 ORDER BY id LIMIT 1", account);
    if (!oldest) return std::unexpected(oldest.error());
    // With nothing left to purge it still returns success; refusing is left to check_growth.
    if (!*oldest) return {};
    STORE_TRY(purge_entry(db, **oldest, now));
  }
}

std::expected<void, StoreError> purge_account(SqlConnection& db, std::string_view account, std::int64_t now) {
  // Entries of both kinds are purged.
  auto ids = all<std::int64_t>(db, "SELECT id FROM retained WHERE account = ?1", account);
  if (!ids) return std::unexpected(ids.error());
  return purge_each(db, *ids, now);
}

std::expected<std::optional<std::string>, StoreError> entry_of(SqlConnection& db, std::string_view account,
                                                               RetainedKind kind, std::int64_t id) {
  return one<std::string>(db, "SELECT key FROM retained WHERE id = ?1 AND account = ?2 AND kind = ?3", id, account,
                          kind_value(kind));
}

std::expected<std::string, StoreError> free_key_beside(SqlConnection& db, std::string_view key,
                                                       std::size_t max_key_bytes) {
  // n runs from 0 to MAX_BESIDE_TRIES inclusive: the key itself, then the "ripristinato" name,
  // then numbered names from 2.
  for (int n = 0; n <= MAX_BESIDE_TRIES; ++n) {
    const std::string candidate =
        n == 0 ? std::string(key)
               : name_beside(key, n == 1 ? std::string("ripristinato") : "ripristinato " + std::to_string(n));
    // A candidate over the limit ends the search at once, even the key itself, rather than trying
    // the next name.
    if (candidate.size() > max_key_bytes)
      return std::unexpected(StoreError{Kind::InvalidKey, "longer than " + std::to_string(max_key_bytes) + " bytes"});
    auto taken = exists(db, "SELECT 1 FROM objects WHERE key = ?1", candidate);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return candidate;
  }
  // Reached only when every candidate is taken.
  return std::unexpected(StoreError{Kind::KeyExists, std::string(key)});
}

}  // namespace kelvo::server
