// Database: the server's SQLite metadata file, shared by several threads through a small pool
// of connections.
//
// Every connection runs in WAL mode with synchronous=FULL (a committed transaction is on disk
// before COMMIT returns), foreign keys on and a busy timeout. A write that finds the disk full
// fails with InsufficientStorage; every other SQLite failure is Internal. The schema version lives in
// PRAGMA user_version; `open` applies the missing migration steps, each in its own
// BEGIN IMMEDIATE transaction, and refuses a file whose version is newer than the steps it knows.
// Statements are prepared once per connection and every value is bound, never spliced into SQL.
// This is the raw interface; store operations use the one-call helpers of sql.h.
//
//   auto db = Database::open(dir / "meta.db", {}, schema_steps());
//   auto n = (*db)->read([&](SqliteDb& c) -> std::expected<std::int64_t, StoreError> {
//     auto q = c.query("SELECT count(*) FROM objects WHERE size > ?1");
//     if (!q) return std::unexpected(q.error());
//     q->bind(1, min_size);
//     auto row = q->next();
//     if (!row) return std::unexpected(row.error());
//     return q->int64(0);
//   });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "server/store/store_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo::server {

// Query is one prepared statement in use: bind values, then step through rows with `next` or
// run it to the end with `run`. Destroying it resets the statement for its next use.
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* stmt, bool owned, bool* busy);
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  ~Query();

  // bind sets parameter `index` (1-based, as ?1, ?2 in the SQL). A failed bind is reported by
  // the following `next` or `run`.
  Query& bind(int index, std::int64_t value);
  Query& bind(int index, std::string_view text);
  Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Query& bind_blob(int index, std::span<const std::uint8_t> bytes);
  Query& bind_null(int index);
  Query& bind(int index, const std::optional<std::string>& text);
  Query& bind(int index, const std::optional<std::int64_t>& value);

  // next steps once: true when a row is ready to be read, false when the statement is done.
  [[nodiscard]] std::expected<bool, StoreError> next();
  // run steps until the statement is done, ignoring any rows.
  [[nodiscard]] std::expected<void, StoreError> run();

  // Column readers of the current row (0-based). Text and blob views stay valid until the next step.
  std::int64_t int64(int column) const;
  std::string text(int column) const;
  std::span<const std::uint8_t> blob(int column) const;
  bool is_null(int column) const;

 private:
  StoreError failure() const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;  // owned_ is true for a one-off statement finalized by the destructor
  bool* busy_;  // busy_ marks the cached statement as in use while this Query lives
  int bind_error_ = 0;
};

// SqliteDb is one SQLite connection with its cache of prepared statements. Only one thread
// uses a connection at a time (the pool sees to that).
class SqliteDb {
 public:
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // query returns the statement for `sql`, prepared on first use and cached; a statement still
  // in use by another Query gets a fresh one-off copy.
  [[nodiscard]] std::expected<Query, StoreError> query(std::string_view sql);
  // exec runs SQL without parameters (pragmas, schema, transaction control).
  [[nodiscard]] std::expected<void, StoreError> exec(const char* sql);
  // changes is the number of rows the last INSERT, UPDATE or DELETE touched.
  std::int64_t changes() const;
  // in_transaction is true between BEGIN and COMMIT/ROLLBACK.
  bool in_transaction() const;
  void rollback();

 private:
  friend class Database;
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Cached>> cache_;
};

class PhotoSeal;

// MigrationContext is what the code of a migration step may use besides the database: the
// server's keys, for a step that seals values already stored.
struct MigrationContext {
  const PhotoSeal* photo_seal = nullptr;
};

// MigrationCode changes what SQL alone cannot (it needs a key, say), inside the step's transaction.
using MigrationCode = std::expected<void, StoreError> (*)(SqliteDb& db, const MigrationContext& context);

// Migration is one step of the schema: running `sql`, then `code` when there is one, turns
// version `version - 1` into `version`.
struct Migration {
  int version;
  const char* sql;
  MigrationCode code = nullptr;
};

struct DatabaseOptions {
  // connections is the size of the pool: how many threads can use the database at once.
  std::size_t connections = 4;
  // busy_timeout_ms is how long a statement waits for another connection's write lock.
  int busy_timeout_ms = 5000;
};

class Database {
 public:
  // open opens (creating if needed) the database file, brings its schema up to the last step of
  // `steps` and opens the pool. The file and its -wal and -shm companions are made private
  // (mode 0600). A migration overwrites what it deletes and leaves nothing of the old content in
  // the write-ahead log. It fails with SchemaTooNew when the file's version is above the last
  // step, and with Internal on any SQLite failure.
  [[nodiscard]] static std::expected<std::unique_ptr<Database>, StoreError> open(const std::filesystem::path& file,
                                                                                 const DatabaseOptions& options,
                                                                                 std::span<const Migration> steps,
                                                                                 const MigrationContext& context = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // read runs f(SqliteDb&) inside a deferred transaction, so its queries see one snapshot.
  // f returns std::expected<T, StoreError>; so does read.
  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F&, SqliteDb&> {
    return in_transaction("BEGIN", f);
  }

  // write runs f(SqliteDb&) inside BEGIN IMMEDIATE and commits when f succeeds; when f fails
  // (or COMMIT does) nothing of it remains.
  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F&, SqliteDb&> {
    return in_transaction("BEGIN IMMEDIATE", f);
  }

  // schema_version is the user_version the file carries now.
  [[nodiscard]] std::expected<int, StoreError> schema_version();

 private:
  // Lease is a connection borrowed from the pool; it goes back (with any open transaction
  // rolled back) when the Lease is destroyed.
  class Lease {
   public:
    Lease(Database& db, SqliteDb& c) : db_(db), c_(c) {}
    Lease(const Lease&) = delete;
    ~Lease();
    SqliteDb& connection() { return c_; }

   private:
    Database& db_;
    SqliteDb& c_;
  };

  Database() = default;
  Lease acquire();
  void release(SqliteDb& c);

  template <class F>
  auto in_transaction(const char* begin, F& f) -> std::invoke_result_t<F&, SqliteDb&> {
    using Result = std::invoke_result_t<F&, SqliteDb&>;
    Lease lease = acquire();
    SqliteDb& c = lease.connection();
    if (auto begun = c.exec(begin); !begun) return Result(std::unexpect, begun.error());
    Result result = f(c);
    if (!result) {
      c.rollback();
      return result;
    }
    if (auto done = c.exec("COMMIT"); !done) {
      c.rollback();
      return Result(std::unexpect, done.error());
    }
    return result;
  }

  std::vector<std::unique_ptr<SqliteDb>> all_;
  std::vector<SqliteDb*> idle_;
  std::mutex mutex_;
  std::condition_variable available_;
};

}  // namespace kelvo::server
