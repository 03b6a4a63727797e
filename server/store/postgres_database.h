// PostgresDatabase: the metadata in a PostgreSQL database that several kelvo-server processes
// may share, through a pool of connections (libpqxx).
//
// Transactions (database.h says which invariant each protects): read is REPEATABLE READ, READ
// ONLY (one snapshot); write is SERIALIZABLE, and a write that fails with a serialization
// failure (40001) or a deadlock (40P01) is run again from the start, up to MAX_ATTEMPTS times
// with a short random pause between attempts.
//
// The schema version lives in the table schema_version. `open` takes a session advisory lock
// (keyed by the schema the connection works in) before it reads the version and applies the
// missing steps, each in its own transaction, so that servers started at once migrate once: the
// others wait, then find the version current. A connection lost to the server is replaced when
// the pool hands it out next.
//
//   auto db = PostgresDatabase::open("postgresql://kelvo@db/kelvo", {}, schema_steps(Engine::Postgresql));
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/store/database.h"
#include "server/store/postgres_connection.h"

namespace kelvo::server {

class PostgresDatabase final : public Database {
 public:
  // MAX_ATTEMPTS bounds how often one write runs when it keeps meeting conflicts.
  static constexpr int MAX_ATTEMPTS = 10;

  // open connects `options.connections` times to `uri` and brings the schema up to the last of
  // `steps`. Errors: SchemaTooNew, Internal (the URI is never part of the text).
  [[nodiscard]] static std::expected<std::unique_ptr<PostgresDatabase>, StoreError> open(
      const std::string& uri, const DatabaseOptions& options, std::span<const Migration> steps,
      const MigrationContext& context = {});

  ~PostgresDatabase() override;

  [[nodiscard]] std::expected<int, StoreError> schema_version() override;
  Engine engine() const override { return Engine::Postgresql; }

  // retries is how many times a transaction was run again after a conflict since the database was
  // opened (for tests and logs).
  std::uint64_t retries() const;

 protected:
  [[nodiscard]] std::expected<void, StoreError> transact(Access access, const Body& body) override;

 private:
  explicit PostgresDatabase(std::string uri) : uri_(std::move(uri)) {}
  std::expected<PostgresConnection*, StoreError> acquire();
  void release(PostgresConnection& c);

  std::string uri_;
  std::vector<std::unique_ptr<PostgresConnection>> all_;
  std::vector<PostgresConnection*> idle_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::uint64_t retries_ = 0;
};

}  // namespace kelvo::server
