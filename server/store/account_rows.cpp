/*
 * Checks, with the caller's connection, that an account row named `name` exists: a query failure
 * passes through, and no row becomes NoSuchUser carrying the name.
 */
#include "server/store/account_rows.h"

#include "server/store/sql.h"

namespace kelvo::server {

std::expected<void, StoreError> require_account(SqlConnection& db, std::string_view name) {
  auto live = exists(db, "SELECT 1 FROM accounts WHERE name = ?1", name);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::unexpected(StoreError{StoreError::Kind::NoSuchUser, std::string(name)});
  return {};
}

}  // namespace kelvo::server
