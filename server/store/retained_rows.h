// Retained rows: the objects a delete or an overwrite leaves behind, kept in the `retained`
// table until they are restored or purged. Internal to the store; every function runs inside
// the caller's write transaction.
//
// An entry is an object's row as it was (key, manifest fields, chunk list) with the account, its
// kind (in the trash, or an earlier version of its key) and `retained_at`. While it is kept its
// chunks stay referenced (object_rows.h) and its size stays in the account's use (quota.h);
// purging it releases both. Keeping and restoring move a row between `objects` and `retained`
// and change neither.
//
//   STORE_TRY(retain_object(db, account.name, key, RetainedKind::Trash, now));   // a delete
//   STORE_TRY(purge_retained_before(db, now - retention, now));                  // the collector
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/store/database.h"
#include "server/store/store_error.h"

namespace kelvo::server {

// RetainedKind is the `kind` column: an entry of the trash or an earlier version.
enum class RetainedKind : std::int64_t { Trash = 0, Version = 1 };

// is_folder_marker: markers hold no content and are never retained; a deleted folder's files are.
inline bool is_folder_marker(std::string_view key) { return !key.empty() && key.back() == '/'; }

// retain_object moves the object under `key` into the retained entries as `kind`, at `now`, and
// returns its new id. Errors: NoSuchKey; Internal.
[[nodiscard]] std::expected<std::int64_t, StoreError> retain_object(SqlConnection& db, std::string_view account,
                                                                    std::string_view key, RetainedKind kind,
                                                                    std::int64_t now);

// SetAside says what became of the object a new one replaces.
struct SetAside {
  bool existed = false;
  // released_bytes is the size of the object when it was released, which the caller takes off
  // the account's use (0 when it was kept or there was none).
  std::uint64_t released_bytes = 0;
};

// set_aside clears the way under `key` for a new object of chunk list `incoming`: the object
// there becomes an earlier version, unless it is a folder marker, its chunk list is `incoming`
// (nothing to go back to), or `max_versions` is 0; then it is released. Versions beyond
// `max_versions` are purged.
[[nodiscard]] std::expected<SetAside, StoreError> set_aside(SqlConnection& db, std::string_view account,
                                                            std::string_view key,
                                                            std::span<const std::uint8_t> incoming,
                                                            std::size_t max_versions, std::int64_t now);

// restore_entry moves the entry `id` back among the objects under `key`, which must be free.
[[nodiscard]] std::expected<void, StoreError> restore_entry(SqlConnection& db, std::int64_t id, std::string_view key);

// purge_entry releases the entry `id`: its chunks, its size in its account's use, its row.
[[nodiscard]] std::expected<void, StoreError> purge_entry(SqlConnection& db, std::int64_t id, std::int64_t now);

// purge_retained_before purges every entry retained at or before `cutoff`; returns how many.
[[nodiscard]] std::expected<std::uint64_t, StoreError> purge_retained_before(SqlConnection& db, std::int64_t cutoff,
                                                                             std::int64_t now);

// trim_versions purges the earlier versions of `key` beyond the newest `max_versions`.
[[nodiscard]] std::expected<void, StoreError> trim_versions(SqlConnection& db, std::string_view account,
                                                            std::string_view key, std::size_t max_versions,
                                                            std::int64_t now);

// reclaim_room purges the account's entries, oldest first, until a growth of its use by
// `growth` bytes fits its quota or nothing is left to purge.
[[nodiscard]] std::expected<void, StoreError> reclaim_room(SqlConnection& db, std::string_view account,
                                                           std::int64_t growth, std::int64_t now);

// purge_account purges every entry of the account (before the account itself goes).
[[nodiscard]] std::expected<void, StoreError> purge_account(SqlConnection& db, std::string_view account,
                                                            std::int64_t now);

// entry_of finds the entry `id` of `kind` owned by `account`: its key, or nothing.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> entry_of(SqlConnection& db,
                                                                             std::string_view account,
                                                                             RetainedKind kind, std::int64_t id);

// free_key_beside is `key` when no object holds it, else the first free of "name (ripristinato).ext",
// "name (ripristinato 2).ext", ... (core/content/name_beside.h). Errors: KeyExists after
// MAX_BESIDE_TRIES names, InvalidKey when the name beside would pass `max_key_bytes`.
inline constexpr int MAX_BESIDE_TRIES = 1000;
[[nodiscard]] std::expected<std::string, StoreError> free_key_beside(SqlConnection& db, std::string_view key,
                                                                     std::size_t max_key_bytes);

}  // namespace kelvo::server
