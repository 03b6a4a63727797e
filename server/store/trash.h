// Trash: the objects an account deleted, kept until they are restored, purged by their owner, or
// purged by the collector `trash_days` after their deletion (retained_rows.h holds the rows).
//
// An entry is named by its id, given out once and never again. Every call takes the signed-in
// Account and sees only its entries: an id of another account's entry is unknown (NoSuchEntry,
// 404), as is one already restored or purged. The calls that take several ids act on all of
// them or, refusing one, on none.
//
//   auto page = store.trash().list(account, std::nullopt);     // newest first
//   auto restored = store.trash().restore(account, {page->front().id});
//   auto purged = store.trash().empty(account);                // the whole trash
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/store/account.h"
#include "server/store/database.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"

namespace kelvo::server {

// TrashEntry is one deleted object.
struct TrashEntry {
  std::int64_t id = 0;
  std::string key;  // where it was
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t deleted_at = 0;
  std::int64_t purge_at = 0;  // when the collector purges it at the latest

  friend bool operator==(const TrashEntry&, const TrashEntry&) = default;
};

// RestoredEntry says where an entry went back to: its key, or the free name beside it.
struct RestoredEntry {
  std::int64_t id = 0;
  std::string key;

  friend bool operator==(const RestoredEntry&, const RestoredEntry&) = default;
};

// TRASH_PAGE is the most entries one listing returns; MAX_TRASH_IDS the most ids one call takes.
inline constexpr std::size_t TRASH_PAGE = 1000;
inline constexpr std::size_t MAX_TRASH_IDS = 1000;

class Trash {
 public:
  Trash(Database& db, const StoreOptions& options, Clock clock)
      : db_(db), options_(options), clock_(std::move(clock)) {}

  // list returns up to TRASH_PAGE entries, newest deletion first, with ids below `before` when
  // given (the last id of the previous page). Errors: Internal.
  [[nodiscard]] std::expected<std::vector<TrashEntry>, StoreError> list(const Account& account,
                                                                        std::optional<std::int64_t> before);

  // restore puts each entry back under its key, or, when an object holds the key again, under
  // the first free of "name (ripristinato).ext", "name (ripristinato 2).ext", ... in its
  // folder; in the order given. Errors: InvalidRequest (400) for no ids or more than
  // MAX_TRASH_IDS, or an id given twice; NoSuchEntry (404); InvalidKey, KeyExists when no name
  // beside is free.
  [[nodiscard]] std::expected<std::vector<RestoredEntry>, StoreError> restore(const Account& account,
                                                                              std::span<const std::int64_t> ids);

  // purge drops the entries for good (their chunks go once nothing else holds them); returns
  // how many went. Errors: as restore, but for the names.
  [[nodiscard]] std::expected<std::uint64_t, StoreError> purge(const Account& account,
                                                               std::span<const std::int64_t> ids);

  // empty purges the whole trash of the account; returns how many entries went.
  [[nodiscard]] std::expected<std::uint64_t, StoreError> empty(const Account& account);

 private:
  Database& db_;
  const StoreOptions& options_;
  Clock clock_;
};

}  // namespace kelvo::server
