// Database: the server's metadata database behind one narrow interface, with two engines: an
// embedded SQLite file (sqlite_database.h, the default) and a PostgreSQL server
// (postgres_database.h) that several kelvo-server processes may share.
//
// Every operation runs in a transaction: `read` for a function that only reads, `write` for one
// that changes anything. A failed function (or COMMIT) leaves nothing of its changes behind.
//
// Isolation, and the invariants it protects:
//   - read sees one snapshot of the whole database (SQLite: a deferred transaction on a WAL
//     file; PostgreSQL: REPEATABLE READ, READ ONLY), so a listing or a manifest never mixes two
//     commits.
//   - write is serializable. SQLite gets it for free from its single writer (BEGIN IMMEDIATE).
//     PostgreSQL runs it at SERIALIZABLE, where two servers writing at once either both commit
//     as if one ran after the other, or one fails with a serialization failure (40001) or a
//     deadlock (40P01) and is run again from the start, a bounded number of times. That keeps,
//     across servers, what the store checks and then writes in one transaction:
//       * a commit never references a chunk that is not stored: it reads the chunk's record and
//         adds its reference in one transaction, and the collector reads `refs = 0` and deletes
//         the record in another; one of the two is retried and then sees the other's outcome;
//       * a purge never frees a chunk that a commit on another server is about to reference:
//         announcing touches an unreferenced chunk in a write (ChunkStore::missing), which the
//         collector's `touched_at` test then sees, or conflicts with and retries (the grace of
//         chunk_store.h);
//       * quotas: two commits of one account cannot both pass the check against the same `used`;
//       * unique names (accounts, e-mail addresses, buckets, page handles, keys): a check for a
//         free name and the insert that takes it cannot interleave with another server's.
//   Because a write may run more than once, its function must do nothing outside the database
//   (no files written or removed, no counters of the caller bumped): it may only fill in what it
//   returns, or overwrite the same captured values on each run.
//
// The schema is a list of migration steps (schema.h); `open` applies the missing ones, and
// refuses a database whose version is newer than the steps it knows.
//
//   auto db = open_database(location, {}, schema_steps(location.engine));
//   auto n = (*db)->read([&](SqlConnection& c) { return one<std::int64_t>(c, "SELECT count(*) FROM objects"); });
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "server/store/metadata_location.h"
#include "server/store/sql_connection.h"
#include "server/store/store_error.h"

namespace kelvo::server {

class PhotoSeal;

// MigrationContext is what the code of a migration step may use besides the database: the
// server's keys, for a step that seals values already stored.
struct MigrationContext {
  const PhotoSeal* photo_seal = nullptr;
};

// MigrationCode changes what SQL alone cannot (it needs a key, say), inside the step's transaction.
using MigrationCode = std::expected<void, StoreError> (*)(SqlConnection& db, const MigrationContext& context);

// Migration is one step of the schema: running `sql`, then `code` when there is one, turns
// version `from` (by default `version - 1`) into `version`. A baseline step starts from 0 and
// makes a whole schema version at once.
struct Migration {
  int version;
  const char* sql;
  MigrationCode code = nullptr;
  std::optional<int> from = std::nullopt;
};

struct DatabaseOptions {
  // connections is the size of the pool: how many threads can use the database at once.
  std::size_t connections = 4;
  // busy_timeout_ms is how long a SQLite statement waits for another connection's write lock.
  int busy_timeout_ms = 5000;
};

// Access is what a transaction may do.
enum class Access { Read, Write };

class Database {
 public:
  virtual ~Database() = default;

  // read runs f(SqlConnection&) in a transaction that sees one snapshot and may not write.
  // f returns std::expected<T, StoreError>; so does read.
  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F&, SqlConnection&> {
    return in_transaction(Access::Read, f);
  }

  // write runs f(SqlConnection&) in a serializable transaction and commits when f succeeds; when
  // f fails (or COMMIT does) nothing of it remains. f may run more than once (see above).
  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F&, SqlConnection&> {
    return in_transaction(Access::Write, f);
  }

  // schema_version is the version the database carries now.
  [[nodiscard]] virtual std::expected<int, StoreError> schema_version() = 0;

  virtual Engine engine() const = 0;

 protected:
  // Body is a transaction's work: an error rolls it back.
  using Body = std::function<std::expected<void, StoreError>(SqlConnection&)>;
  // transact runs `body` in a transaction of `access` on a pooled connection, again when the
  // engine asks for a retry, and commits it when it succeeds.
  [[nodiscard]] virtual std::expected<void, StoreError> transact(Access access, const Body& body) = 0;

 private:
  template <class F>
  auto in_transaction(Access access, F& f) -> std::invoke_result_t<F&, SqlConnection&> {
    using Result = std::invoke_result_t<F&, SqlConnection&>;
    std::optional<Result> result;
    auto done = transact(access, [&](SqlConnection& c) -> std::expected<void, StoreError> {
      result.emplace(f(c));
      if (!*result) return std::unexpected(result->error());
      return {};
    });
    if (!done && (!result || result->has_value())) return Result(std::unexpect, done.error());
    return std::move(*result);
  }
};

// open_database opens the database `location` names and brings its schema up to the last step
// of `steps` (schema_steps(location.engine)). Errors: SchemaTooNew, Internal.
[[nodiscard]] std::expected<std::unique_ptr<Database>, StoreError> open_database(const MetadataLocation& location,
                                                                                 const DatabaseOptions& options,
                                                                                 std::span<const Migration> steps,
                                                                                 const MigrationContext& context = {});

}  // namespace kelvo::server
