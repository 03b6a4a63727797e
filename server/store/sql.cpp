/*
 * Backs `one`: after its row is read, one further step must find the statement done, else
 * Internal.
 */
#include "server/store/sql.h"

namespace kelvo::server::sql_detail {

std::expected<void, StoreError> no_more_rows(Query& q) {
  auto row = q.next();
  if (!row) return std::unexpected(row.error());
  if (*row) return std::unexpected(internal_error("more than one row where one was expected"));
  return {};
}

}  // namespace kelvo::server::sql_detail
