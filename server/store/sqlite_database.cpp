#include "server/store/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/store/durable_file.h"

namespace kelvo::server {
namespace {

bool disk_full(sqlite3* db, int rc) {
  if ((rc & 0xFF) == SQLITE_FULL) return true;
  return (rc & 0xFF) == SQLITE_IOERR && db != nullptr && sqlite3_system_errno(db) == ENOSPC;
}

StoreError sqlite_error(sqlite3* db, int rc) {
  if (disk_full(db, rc)) return StoreError{StoreError::Kind::InsufficientStorage, ""};
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return internal_error("sqlite: " + std::string(text));
}

// ---- SqliteStatement ----

// SqliteStatement is a prepared statement in use: a cached one (reset for its next use when done)
// or a one-off copy (finalized).
class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, bool owned, bool* busy)
      : db_(db), stmt_(stmt), owned_(owned), busy_(busy) {
    if (busy_ != nullptr) *busy_ = true;
  }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  ~SqliteStatement() override {
    if (owned_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (busy_ != nullptr) *busy_ = false;
  }

  void bind_int(int index, std::int64_t value) override { check(sqlite3_bind_int64(stmt_, index, value)); }

  void bind_text(int index, std::string_view text) override {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away.
    check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }

  void bind_blob(int index, std::span<const std::uint8_t> bytes) override {
    // An empty span may have a null data pointer, which SQLite would bind as NULL: bind a zero blob.
    check(bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                        : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  }

  void bind_null(int index) override { check(sqlite3_bind_null(stmt_, index)); }

  std::expected<bool, StoreError> next() override {
    if (bind_error_ != 0)
      return std::unexpected(internal_error("sqlite bind: " + std::string(sqlite3_errstr(bind_error_))));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(db_, sqlite3_extended_errcode(db_)));
  }

  std::int64_t int64(int column) const override { return sqlite3_column_int64(stmt_, column); }

  std::string text(int column) const override {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (p == nullptr) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }

  std::span<const std::uint8_t> blob(int column) const override {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    if (p == nullptr) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
  }

  bool is_null(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;  // owned_ is true for a one-off statement finalized by the destructor
  bool* busy_;  // busy_ marks the cached statement as in use while this statement lives
  int bind_error_ = 0;
};

}  // namespace

// ---- SqliteConnection ----

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached->stmt);
  sqlite3_close_v2(db_);
}

std::expected<Query, StoreError> SqliteConnection::query(std::string_view sql, Rows) {
  auto found = cache_.find(std::string(sql));
  if (found != cache_.end() && !found->second->busy)
    return Query(std::make_unique<SqliteStatement>(db_, found->second->stmt, false, &found->second->busy));

  sqlite3_stmt* stmt = nullptr;
  const bool keep = found == cache_.end();
  const unsigned flags = keep ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (!keep) return Query(std::make_unique<SqliteStatement>(db_, stmt, true, nullptr));
  auto cached = std::make_unique<Cached>();
  cached->stmt = stmt;
  auto [it, inserted] = cache_.emplace(std::string(sql), std::move(cached));
  return Query(std::make_unique<SqliteStatement>(db_, it->second->stmt, false, &it->second->busy));
}

std::expected<void, StoreError> SqliteConnection::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void SqliteConnection::rollback() {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- SqliteDatabase ----

namespace {

std::expected<sqlite3*, StoreError> open_connection(const std::filesystem::path& file, const DatabaseOptions& options) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

std::expected<int, StoreError> user_version(SqliteConnection& c) {
  auto q = c.query("PRAGMA user_version");
  if (!q) return std::unexpected(q.error());
  auto row = q->next();
  if (!row) return std::unexpected(row.error());
  return static_cast<int>(q->int64(0));
}

StoreError too_new(int found, int supported) {
  return {StoreError::Kind::SchemaTooNew, std::to_string(found) + " > " + std::to_string(supported)};
}

// apply_step runs one step's SQL and code and records its version.
std::expected<void, StoreError> apply_step(SqliteConnection& c, const Migration& step,
                                           const MigrationContext& context) {
  if (auto applied = c.exec(step.sql); !applied) return applied;
  if (step.code != nullptr) {
    if (auto applied = step.code(c, context); !applied) return applied;
  }
  const std::string set_version = "PRAGMA user_version = " + std::to_string(step.version);
  return c.exec(set_version.c_str());
}

// migrate applies every step above the file's version, each in one BEGIN IMMEDIATE transaction
// that also records the new version, so a crash leaves the file at a whole step. What a step
// deletes is overwritten (secure_delete) and, once all have run, the write-ahead log is copied
// into the file and emptied: a step that replaces a secret leaves no copy of it behind.
std::expected<void, StoreError> migrate(SqliteConnection& c, std::span<const Migration> steps,
                                        const MigrationContext& context) {
  const int latest = steps.empty() ? 0 : steps.back().version;
  auto found = user_version(c);
  if (!found) return std::unexpected(found.error());
  if (*found > latest) return std::unexpected(too_new(*found, latest));
  for (const Migration& step : steps) {
    if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return begun;
    // Read again under the write lock: another process may have migrated meanwhile.
    auto now = user_version(c);
    if (!now) {
      c.rollback();
      return std::unexpected(now.error());
    }
    if (*now >= step.version) {
      c.rollback();
      continue;
    }
    auto applied = apply_step(c, step, context);
    if (applied) applied = c.exec("COMMIT");
    if (!applied) {
      c.rollback();
      return applied;
    }
  }
  return c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// make_private_file creates the database file, when it is missing, with the private mode (SQLite
// would follow the umask; the -wal and -shm files take the database file's mode), and tightens
// the mode of the three files when it is looser.
std::expected<void, StoreError> make_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return std::unexpected(file_error("open", file));
  ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto kept = keep_private(file.string() + suffix); !kept) return kept;
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<SqliteDatabase>, StoreError> SqliteDatabase::open(const std::filesystem::path& file,
                                                                                const DatabaseOptions& options,
                                                                                std::span<const Migration> steps,
                                                                                const MigrationContext& context) {
  if (auto made = make_private_file(file); !made) return std::unexpected(made.error());
  std::unique_ptr<SqliteDatabase> database(new SqliteDatabase());
  const std::size_t count = options.connections == 0 ? 1 : options.connections;
  for (std::size_t i = 0; i < count; ++i) {
    auto db = open_connection(file, options);
    if (!db) return std::unexpected(db.error());
    auto c = std::make_unique<SqliteConnection>(*db);
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON",
                               "PRAGMA trusted_schema = OFF", "PRAGMA secure_delete = FAST"}) {
      if (auto set = c->exec(pragma); !set) return std::unexpected(set.error());
    }
    if (i == 0) {
      auto migrated = c->exec("PRAGMA secure_delete = ON");
      if (migrated) migrated = migrate(*c, steps, context);
      if (migrated) migrated = c->exec("PRAGMA secure_delete = FAST");
      if (!migrated) return std::unexpected(migrated.error());
    }
    database->idle_.push_back(c.get());
    database->all_.push_back(std::move(c));
  }
  return database;
}

SqliteDatabase::~SqliteDatabase() = default;

std::expected<int, StoreError> SqliteDatabase::schema_version() {
  SqliteConnection& c = acquire();
  auto version = user_version(c);
  release(c);
  return version;
}

std::expected<void, StoreError> SqliteDatabase::transact(Access access, const Body& body) {
  SqliteConnection& c = acquire();
  auto result = c.exec(access == Access::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (result) result = body(c);
  if (result) result = c.exec("COMMIT");
  // release rolls back whatever is left open.
  release(c);
  return result;
}

SqliteConnection& SqliteDatabase::acquire() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !idle_.empty(); });
  SqliteConnection* c = idle_.back();
  idle_.pop_back();
  return *c;
}

void SqliteDatabase::release(SqliteConnection& c) {
  c.rollback();
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(&c);
  }
  available_.notify_one();
}

}  // namespace kelvo::server
