/*
 * Lets an account list, restore, purge and empty its own trash, whose entries are rows of kind
 * Trash in the retained table. Each call runs in one database read or write. restore and purge
 * first validate the id list, then confirm each id is the account's through owned_key before they
 * act on it.
 */
#include "server/store/trash.h"

#include <set>

#include "server/store/retained_rows.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

// Refuses an empty list, one over MAX_TRASH_IDS, and duplicates; duplicates are found by comparing
// the size of a set of the ids with the list's size: {4, 4} gives a set of 1 against 2.
std::optional<StoreError> check_ids(std::span<const std::int64_t> ids) {
  if (ids.empty()) return StoreError{Kind::InvalidRequest, "no ids"};
  if (ids.size() > MAX_TRASH_IDS)
    return StoreError{Kind::InvalidRequest, "more than " + std::to_string(MAX_TRASH_IDS) + " ids"};
  if (std::set<std::int64_t>(ids.begin(), ids.end()).size() != ids.size())
    return StoreError{Kind::InvalidRequest, "an id given twice"};
  return std::nullopt;
}

// owned_key is the key of the account's trash entry `id`.
std::expected<std::string, StoreError> owned_key(SqlConnection& db, const Account& account, std::int64_t id) {
  // entry_of yields either an error or an optional key; an empty result becomes NoSuchEntry naming
  // the id.
  auto key = entry_of(db, account.name, RetainedKind::Trash, id);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(StoreError{Kind::NoSuchEntry, std::to_string(id)});
  return std::move(**key);
}

}  // namespace

std::expected<std::vector<TrashEntry>, StoreError> Trash::list(const Account& account,
                                                               std::optional<std::int64_t> before) {
  const std::int64_t retention = retention_secs(options_);
  // purge_at is computed in SQL as retained_at plus the retention. before defaults to INT64_MAX,
  // so the first page starts at the newest id.
  return db_.read([&](SqlConnection& db) {
    return all<TrashEntry, std::int64_t, std::string, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>(
        db,
        "SELECT id, key, size, mtime, retained_at, retained_at + ?4 FROM retained "
        "WHERE account = ?1 AND kind = ?2 AND id < ?3 ORDER BY id DESC LIMIT ?5",
        account.name, static_cast<std::int64_t>(RetainedKind::Trash), before.value_or(INT64_MAX), retention,
        static_cast<std::int64_t>(TRASH_PAGE));
  });
}

std::expected<std::vector<RestoredEntry>, StoreError> Trash::restore(const Account& account,
                                                                     std::span<const std::int64_t> ids) {
  if (auto bad = check_ids(ids)) return std::unexpected(*bad);
  return db_.write([&](SqlConnection& db) -> std::expected<std::vector<RestoredEntry>, StoreError> {
    std::vector<RestoredEntry> restored;
    for (std::int64_t id : ids) {
      auto key = owned_key(db, account, id);
      if (!key) return std::unexpected(key.error());
      // Ids are handled in the order given, and each restore takes its name before the next id
      // looks for one. So two entries of one key come back as the key and the first free name
      // beside it.
      auto free = free_key_beside(db, *key, options_.max_key_bytes);
      if (!free) return std::unexpected(free.error());
      STORE_TRY(restore_entry(db, id, *free));
      restored.push_back({id, std::move(*free)});
    }
    return restored;
  });
}

std::expected<std::uint64_t, StoreError> Trash::purge(const Account& account, std::span<const std::int64_t> ids) {
  if (auto bad = check_ids(ids)) return std::unexpected(*bad);
  // The time is read once, so every entry purged in one call gets the same time.
  const std::int64_t now = clock_();
  return db_.write([&](SqlConnection& db) -> std::expected<std::uint64_t, StoreError> {
    for (std::int64_t id : ids) {
      // The key is dropped: owned_key only proves the entry is the account's before it is purged.
      STORE_TRY(owned_key(db, account, id));
      STORE_TRY(purge_entry(db, id, now));
    }
    // Reached only when every id was purged, so the count is the list's length.
    return ids.size();
  });
}

std::expected<std::uint64_t, StoreError> Trash::empty(const Account& account) {
  const std::int64_t now = clock_();
  return db_.write([&](SqlConnection& db) -> std::expected<std::uint64_t, StoreError> {
    // Reads every trash id of the account, without the MAX_TRASH_IDS bound; an empty trash returns
    // 0.
    auto ids = all<std::int64_t>(db, "SELECT id FROM retained WHERE account = ?1 AND kind = ?2", account.name,
                                 static_cast<std::int64_t>(RetainedKind::Trash));
    if (!ids) return std::unexpected(ids.error());
    for (std::int64_t id : *ids) STORE_TRY(purge_entry(db, id, now));
    return ids->size();
  });
}

}  // namespace kelvo::server
