// SqliteDatabase: the metadata in one SQLite file, shared by several threads through a small
// pool of connections; the embedded engine and the default.
//
// Every connection runs in WAL mode with synchronous=FULL (a committed transaction is on disk
// before COMMIT returns), foreign keys on and a busy timeout. A write that finds the disk full
// fails with InsufficientStorage; every other SQLite failure is Internal. The schema version lives in
// PRAGMA user_version; `open` applies the missing migration steps, each in its own
// BEGIN IMMEDIATE transaction, and refuses a file whose version is newer than the steps it knows.
// Statements are prepared once per connection and cached.
//
// Transactions (database.h): read is a deferred BEGIN, write a BEGIN IMMEDIATE, which makes
// writes one at a time: a write never needs to run again.
//
//   auto db = SqliteDatabase::open(dir / "meta.db", {}, schema_steps(Engine::Sqlite));
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/store/database.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo::server {

// SqliteConnection is one SQLite connection with its cache of prepared statements. Only one
// thread uses a connection at a time (the pool sees to that).
class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection() override;

  Engine engine() const override { return Engine::Sqlite; }
  // query returns the cached statement for `sql`; one still in use by another Query gets a
  // fresh one-off copy. SQLite steps through rows as they come, so `rows` changes nothing.
  [[nodiscard]] std::expected<Query, StoreError> query(std::string_view sql, Rows rows = Rows::AtOnce) override;
  [[nodiscard]] std::expected<void, StoreError> exec(const char* sql) override;
  std::int64_t changes() const override;
  // in_transaction is true between BEGIN and COMMIT/ROLLBACK.
  bool in_transaction() const;
  void rollback();

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Cached>> cache_;
};

class SqliteDatabase final : public Database {
 public:
  // open opens (creating if needed) the database file, brings its schema up to the last step of
  // `steps` and opens the pool. The file and its -wal and -shm companions are made private
  // (mode 0600). A migration overwrites what it deletes and leaves nothing of the old content in
  // the write-ahead log. It fails with SchemaTooNew when the file's version is above the last
  // step, and with Internal on any SQLite failure.
  [[nodiscard]] static std::expected<std::unique_ptr<SqliteDatabase>, StoreError> open(
      const std::filesystem::path& file, const DatabaseOptions& options, std::span<const Migration> steps,
      const MigrationContext& context = {});

  ~SqliteDatabase() override;

  // schema_version is the user_version the file carries now.
  [[nodiscard]] std::expected<int, StoreError> schema_version() override;
  Engine engine() const override { return Engine::Sqlite; }

 protected:
  [[nodiscard]] std::expected<void, StoreError> transact(Access access, const Body& body) override;

 private:
  SqliteDatabase() = default;
  SqliteConnection& acquire();
  void release(SqliteConnection& c);

  std::vector<std::unique_ptr<SqliteConnection>> all_;
  std::vector<SqliteConnection*> idle_;
  std::mutex mutex_;
  std::condition_variable available_;
};

}  // namespace kelvo::server
