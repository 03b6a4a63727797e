/*
 * Opens the metadata database with the engine its location names, passing the migration steps and
 * context on unchanged, and drains queries whose rows are not wanted.
 */
#include "server/store/database.h"

#include "server/store/postgres_database.h"
#include "server/store/sqlite_database.h"

namespace kelvo::server {

// run calls next() until it yields no row, discarding each row, and stops at the first error. A
// statement run only for its effect still goes through all its rows.
std::expected<void, StoreError> Query::run() {
  for (;;) {
    auto row = next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::expected<std::unique_ptr<Database>, StoreError> open_database(const MetadataLocation& location,
                                                                   const DatabaseOptions& options,
                                                                   std::span<const Migration> steps,
                                                                   const MigrationContext& context) {
  // Only Postgresql uses the URI; every other engine value falls through to the SQLite file.
  if (location.engine == Engine::Postgresql) {
    auto db = PostgresDatabase::open(location.uri, options, steps, context);
    if (!db) return std::unexpected(db.error());
    return std::unique_ptr<Database>(std::move(*db));
  }
  auto db = SqliteDatabase::open(location.file, options, steps, context);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<Database>(std::move(*db));
}

}  // namespace kelvo::server
