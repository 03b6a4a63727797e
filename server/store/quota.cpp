/*
 * Reads and updates an account's quota columns inside the caller's transaction: usage_of fetches
 * the row, check_growth weighs a growth against the quota while counting retained bytes as room,
 * and add_use applies the change.
 */
#include "server/store/quota.h"

#include <algorithm>

#include "server/store/sql.h"

namespace kelvo::server {

std::expected<Usage, StoreError> usage_of(SqlConnection& db, std::string_view account) {
  auto usage =
      one<Usage, std::uint64_t, std::uint64_t>(db, "SELECT used, quota FROM accounts WHERE name = ?1", account);
  if (!usage) return std::unexpected(usage.error());
  // A missing account row comes back as an empty optional, which is reported as NoSuchUser.
  if (!*usage) return std::unexpected(StoreError{StoreError::Kind::NoSuchUser, std::string(account)});
  return **usage;
}

std::expected<void, StoreError> check_growth(SqlConnection& db, std::string_view account, std::int64_t growth) {
  if (growth <= 0) return {};
  auto usage = usage_of(db, account);
  if (!usage) return std::unexpected(usage.error());
  if (usage->quota == 0) return {};
  const auto wanted = static_cast<std::uint64_t>(growth);
  auto reclaimable = one<std::uint64_t>(db, "SELECT coalesce(sum(size), 0) FROM retained WHERE account = ?1", account);
  if (!reclaimable) return std::unexpected(reclaimable.error());
  // Retained bytes count as room because reclaim_room can purge them: used 900, quota 1000,
  // retained 300 and growth 400 give lasting 600, and 400 fits the 400 left.
  const std::uint64_t kept = std::min(usage->used, reclaimable->value_or(0));
  const std::uint64_t lasting = usage->used - kept;
  if (lasting > usage->quota || wanted > usage->quota - lasting)
    return std::unexpected(StoreError{StoreError::Kind::OverQuota, std::to_string(usage->quota)});
  return {};
}

std::expected<void, StoreError> add_use(SqlConnection& db, std::string_view account, std::int64_t delta) {
  // The CASE stops the use at zero: used 100 with delta -150 becomes 0.
  return run(db, "UPDATE accounts SET used = CASE WHEN used + ?2 > 0 THEN used + ?2 ELSE 0 END WHERE name = ?1",
             account, delta);
}

}  // namespace kelvo::server
