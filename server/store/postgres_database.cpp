/*
 * Keeps a fixed pool of PostgresConnections for one URI and runs the store's transactions on them.
 * open connects each connection and has the first one bring the schema up to date under a session
 * advisory lock. transact takes an idle connection, reconnecting it if it is broken, and runs the
 * body in a SERIALIZABLE or read-only REPEATABLE READ transaction. After a serialization failure
 * or deadlock it runs the body again following a growing random pause. mutex_ guards the idle
 * list, the owning list and the retry count; available_ wakes threads that wait for a connection.
 */
#include "server/store/postgres_database.h"

#include <chrono>
#include <random>
#include <thread>

#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Isolation = PostgresConnection::Isolation;

// The session advisory lock that keeps migrations of one schema one at a time.
constexpr const char* LOCK_SCHEMA =
    "SELECT pg_advisory_lock(hashtextextended('kelvo schema ' || coalesce(current_schema(), ''), 0))";
// This must hash the same text as LOCK_SCHEMA to release the key that was taken.
constexpr const char* UNLOCK_SCHEMA =
    "SELECT pg_advisory_unlock(hashtextextended('kelvo schema ' || coalesce(current_schema(), ''), 0))";

StoreError too_new(int found, int supported) {
  return {StoreError::Kind::SchemaTooNew, std::to_string(found) + " > " + std::to_string(supported)};
}

// in_migration runs `work` in a transaction of its own, committed when it succeeds.
template <class F>
std::expected<void, StoreError> in_migration(PostgresConnection& c, F&& work) {
  auto done = c.begin(Isolation::Migration);
  if (done) done = work();
  if (done) done = c.commit();
  // After a commit this sends nothing; after a failed begin, body or commit it ends the
  // transaction.
  c.rollback();
  return done;
}

std::expected<int, StoreError> stored_version(PostgresConnection& c) {
  auto version = one<std::int64_t>(c, "SELECT version FROM schema_version");
  if (!version) return std::unexpected(version.error());
  // A table with no row reads as version 0.
  return static_cast<int>(version->value_or(0));
}

// migrate_locked applies every step above the database's version, each in a transaction that
// also records the new version, so a failure leaves the database at a whole step.
std::expected<void, StoreError> migrate_locked(PostgresConnection& c, std::span<const Migration> steps,
                                               const MigrationContext& context) {
  STORE_TRY(in_migration(c, [&]() -> std::expected<void, StoreError> {
    STORE_TRY(c.exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)"));
    return c.exec("INSERT INTO schema_version (version) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM schema_version)");
  }));
  const int latest = steps.empty() ? 0 : steps.back().version;
  auto found = stored_version(c);
  if (!found) return std::unexpected(found.error());
  if (*found > latest) return std::unexpected(too_new(*found, latest));
  for (const Migration& step : steps) {
    if (*found >= step.version) continue;
    // A step applies only from its from version, by default the one just below. At version 3, a
    // step to 4 runs, and a step to 6 runs only if its from is 3.
    const int from = step.from.value_or(step.version - 1);
    if (*found != from)
      return std::unexpected(internal_error("no migration from schema version " + std::to_string(*found) + " to " +
                                            std::to_string(step.version)));
    STORE_TRY(in_migration(c, [&]() -> std::expected<void, StoreError> {
      STORE_TRY(c.exec(step.sql));
      if (step.code != nullptr) STORE_TRY(step.code(c, context));
      return run(c, "UPDATE schema_version SET version = ?1", static_cast<std::int64_t>(step.version));
    }));
    *found = step.version;
  }
  return {};
}

std::expected<void, StoreError> migrate(PostgresConnection& c, std::span<const Migration> steps,
                                        const MigrationContext& context) {
  // The lock belongs to the session, not to a transaction, so it stays held across each step's
  // transaction until UNLOCK_SCHEMA.
  STORE_TRY(c.exec(LOCK_SCHEMA));
  auto migrated = migrate_locked(c, steps, context);
  // A failed unlock ends with the session anyway.
  (void)c.exec(UNLOCK_SCHEMA);
  return migrated;
}

// pause waits a random moment before attempt `attempt` + 1, longer after each conflict, so that
// two writers that met once are unlikely to meet again.
void pause(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  // The ceiling doubles from 4 ms after attempt 1 to 64 ms from attempt 5 on, and the wait is 1 ms
  // up to the ceiling, for example 1 to 4 ms after attempt 1.
  const int ceiling_ms = std::min(2 << attempt, 64);
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % ceiling_ms));
}

}  // namespace

std::expected<std::unique_ptr<PostgresDatabase>, StoreError> PostgresDatabase::open(const std::string& uri,
                                                                                    const DatabaseOptions& options,
                                                                                    std::span<const Migration> steps,
                                                                                    const MigrationContext& context) {
  std::unique_ptr<PostgresDatabase> database(new PostgresDatabase(uri));
  // Zero connections is taken as one.
  const std::size_t count = options.connections == 0 ? 1 : options.connections;
  for (std::size_t i = 0; i < count; ++i) {
    auto c = PostgresConnection::connect(uri);
    if (!c) return std::unexpected(c.error());
    // Only the first connection migrates, and it does so before any other connection is opened.
    if (i == 0) STORE_TRY(migrate(**c, steps, context));
    database->idle_.push_back(c->get());
    database->all_.push_back(std::move(*c));
  }
  return database;
}

PostgresDatabase::~PostgresDatabase() = default;

std::uint64_t PostgresDatabase::retries() const {
  std::lock_guard lock(mutex_);
  return retries_;
}

std::expected<int, StoreError> PostgresDatabase::schema_version() {
  std::optional<int> version;
  auto read = transact(Access::Read, [&](SqlConnection& c) -> std::expected<void, StoreError> {
    auto found = one<std::int64_t>(c, "SELECT version FROM schema_version");
    if (!found) return std::unexpected(found.error());
    version = static_cast<int>(found->value_or(0));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return *version;
}

std::expected<void, StoreError> PostgresDatabase::transact(Access access, const Body& body) {
  for (int attempt = 1;; ++attempt) {
    auto c = acquire();
    if (!c) return std::unexpected(c.error());
    auto result = (*c)->begin(access == Access::Write ? Isolation::Serializable : Isolation::Snapshot);
    if (result) result = body(**c);
    // A retryable failure skips COMMIT, and release below rolls the transaction back.
    if (result && !(*c)->must_retry()) result = (*c)->commit();
    const bool retry = (*c)->must_retry();
    release(**c);
    if (!retry) return result;
    // Still conflicting after every attempt: nothing is wrong but the moment, so the client is
    // told to try again shortly (503) rather than that the server failed.
    if (attempt == MAX_ATTEMPTS) return std::unexpected(StoreError{StoreError::Kind::Busy, ""});
    {
      std::lock_guard lock(mutex_);
      ++retries_;
    }
    pause(attempt);
  }
}

std::expected<PostgresConnection*, StoreError> PostgresDatabase::acquire() {
  PostgresConnection* c = nullptr;
  {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !idle_.empty(); });
    c = idle_.back();
    idle_.pop_back();
  }
  if (!c->broken()) return c;
  auto fresh = PostgresConnection::connect(uri_);
  if (!fresh) {
    // The broken connection goes back to the pool, so a later acquire tries to reconnect it.
    release(*c);
    return std::unexpected(fresh.error());
  }
  std::lock_guard lock(mutex_);
  for (auto& slot : all_) {
    if (slot.get() != c) continue;
    // Replacing the owning slot destroys the broken connection, and the fresh one is handed out
    // directly.
    slot = std::move(*fresh);
    return slot.get();
  }
  return std::unexpected(internal_error("postgresql: a connection the pool does not know"));
}

void PostgresDatabase::release(PostgresConnection& c) {
  // Rolling back here keeps any transaction from staying open on a connection another thread will
  // take.
  c.rollback();
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(&c);
  }
  available_.notify_one();
}

}  // namespace kelvo::server
