/*
 * Lists and restores the earlier versions of one key, which are retained rows of kind Version.
 * Both calls check the key against the account's home before opening the database. restore then
 * checks ownership, sets the current content aside, moves the chosen version back under the key
 * and trims the rest, all in one write.
 */
#include "server/store/versions.h"

#include "server/store/naming.h"
#include "server/store/quota.h"
#include "server/store/retained_rows.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {

std::expected<std::vector<ObjectVersion>, StoreError> Versions::list(const Account& account, std::string_view key) {
  if (auto bad = check_key_in_home(account, key, options_.max_key_bytes)) return std::unexpected(*bad);
  const std::int64_t retention = retention_secs(options_);
  // Every version is returned, with no page limit; purge_at is retained_at plus the retention.
  return db_.read([&](SqlConnection& db) {
    return all<ObjectVersion, std::int64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>(
        db,
        "SELECT id, size, mtime, retained_at, retained_at + ?4 FROM retained "
        "WHERE key = ?1 AND kind = ?2 AND account = ?3 ORDER BY id DESC",
        key, static_cast<std::int64_t>(RetainedKind::Version), account.name, retention);
  });
}

std::expected<void, StoreError> Versions::restore(const Account& account, std::string_view key, std::int64_t id) {
  if (auto bad = check_key_in_home(account, key, options_.max_key_bytes)) return std::unexpected(*bad);
  const std::int64_t now = clock_();
  return db_.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
    auto owner = entry_of(db, account.name, RetainedKind::Version, id);
    if (!owner) return std::unexpected(owner.error());
    // A version that exists but belongs to another key is refused with the same NoSuchEntry as one
    // that does not exist.
    if (!*owner || **owner != key)
      return std::unexpected(StoreError{StoreError::Kind::NoSuchEntry, std::to_string(id)});
    // A null chunks column is passed on as an empty chunk list.
    auto chunks = one<std::vector<std::uint8_t>>(db, "SELECT chunks FROM retained WHERE id = ?1", id);
    if (!chunks) return std::unexpected(chunks.error());
    // The current content is set aside as any replaced one is; the version restored is no longer
    // counted among the earlier ones when they are trimmed.
    auto aside =
        set_aside(db, account.name, key, chunks->value_or(std::vector<std::uint8_t>{}), options_.max_versions + 1, now);
    if (!aside) return std::unexpected(aside.error());
    // The bytes set_aside reports as released are taken off the account's use.
    STORE_TRY(add_use(db, account.name, -static_cast<std::int64_t>(aside->released_bytes)));
    STORE_TRY(restore_entry(db, id, key));
    // Trimming uses the same now as set_aside, so both steps of the restore see one time.
    return trim_versions(db, account.name, key, options_.max_versions, now);
  });
}

}  // namespace kelvo::server
