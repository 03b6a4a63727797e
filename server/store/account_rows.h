// Account rows: the check on the accounts table that other parts of the store make inside their
// own transactions, so that nothing is recorded for an account deleted meanwhile.
//
//   return db_.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
//     STORE_TRY(require_account(db, account.name));
//     ...
//   });
#pragma once

#include <expected>
#include <string_view>

#include "server/store/database.h"
#include "server/store/store_error.h"

namespace kelvo::server {

// require_account succeeds when the account `name` exists. Errors: NoSuchUser (detail: the
// name); Internal.
[[nodiscard]] std::expected<void, StoreError> require_account(SqlConnection& db, std::string_view name);

}  // namespace kelvo::server
