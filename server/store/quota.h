// Quota: how many bytes of objects an account may keep, and how many it keeps.
//
// An account's use is the sum of the sizes of its objects, what its user sees listed, and of
// what it keeps in the trash and as earlier versions (retained_rows.h), however their chunks are
// shared or repeated. Its quota is a number of bytes, 0 meaning no limit. A
// change that grows the use above the quota is refused (OverQuota, 507); one that does not grow
// it always passes, so an object may be replaced by one no larger and a user above a lowered
// quota can still tidy up. The trash and the earlier versions count, but they make way, oldest
// first, for new content that would not fit otherwise (reclaim_room): a full account never
// refuses a change because of what it only keeps in case. The use is kept in the account's row and changed in the same
// transaction as the objects, so it never drifts from them.
//
//   return db_.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
//     STORE_TRY(check_growth(db, account.name, growth));
//     ...                                          // store the object
//     return add_use(db, account.name, growth);
//   });
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "server/store/database.h"
#include "server/store/store_error.h"

namespace kelvo::server {

// Usage is an account's use and quota, in bytes (quota 0: no limit).
struct Usage {
  std::uint64_t used = 0;
  std::uint64_t quota = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// MAX_QUOTA is the largest quota an account may be given (the database keeps signed 64-bit
// integers).
inline constexpr std::uint64_t MAX_QUOTA = (std::uint64_t{1} << 62);

// usage_of reads an account's use and quota. Errors: NoSuchUser; Internal.
[[nodiscard]] std::expected<Usage, StoreError> usage_of(SqlConnection& db, std::string_view account);

// check_growth refuses a growth of the account's use by `growth` bytes (negative: it shrinks)
// that would take it above its quota even once all it keeps in its trash and as earlier
// versions made way. Errors: OverQuota (detail: the quota); NoSuchUser; Internal.
[[nodiscard]] std::expected<void, StoreError> check_growth(SqlConnection& db, std::string_view account,
                                                           std::int64_t growth);

// add_use changes the account's use by `delta` bytes (never below 0).
[[nodiscard]] std::expected<void, StoreError> add_use(SqlConnection& db, std::string_view account, std::int64_t delta);

}  // namespace kelvo::server
