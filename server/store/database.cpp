#include "server/store/database.h"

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

}  // namespace

// ---- Query ----

Query::Query(sqlite3* db, sqlite3_stmt* stmt, bool owned, bool* busy)
    : db_(db), stmt_(stmt), owned_(owned), busy_(busy) {
  if (busy_ != nullptr) *busy_ = true;
}

Query::Query(Query&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), owned_(other.owned_), busy_(other.busy_), bind_error_(other.bind_error_) {
  other.stmt_ = nullptr;
  other.busy_ = nullptr;
}

Query::~Query() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (busy_ != nullptr) *busy_ = false;
}

Query& Query::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Query& Query::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Query& Query::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // An empty span may have a null data pointer, which SQLite would bind as NULL: bind a zero blob.
  int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                         : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Query& Query::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Query& Query::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Query& Query::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

StoreError Query::failure() const { return sqlite_error(db_, sqlite3_extended_errcode(db_)); }

std::expected<bool, StoreError> Query::next() {
  if (bind_error_ != 0)
    return std::unexpected(internal_error("sqlite bind: " + std::string(sqlite3_errstr(bind_error_))));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure());
}

std::expected<void, StoreError> Query::run() {
  for (;;) {
    auto row = next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::int64_t Query::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Query::text(int column) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::span<const std::uint8_t> Query::blob(int column) const {
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

bool Query::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// ---- SqliteDb ----

SqliteDb::~SqliteDb() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached->stmt);
  sqlite3_close_v2(db_);
}

std::expected<Query, StoreError> SqliteDb::query(std::string_view sql) {
  auto found = cache_.find(std::string(sql));
  if (found != cache_.end() && !found->second->busy)
    return Query(db_, found->second->stmt, false, &found->second->busy);

  sqlite3_stmt* stmt = nullptr;
  const bool keep = found == cache_.end();
  const unsigned flags = keep ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (!keep) return Query(db_, stmt, true, nullptr);
  auto cached = std::make_unique<Cached>();
  cached->stmt = stmt;
  auto [it, inserted] = cache_.emplace(std::string(sql), std::move(cached));
  return Query(db_, it->second->stmt, false, &it->second->busy);
}

std::expected<void, StoreError> SqliteDb::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

bool SqliteDb::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void SqliteDb::rollback() {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Database ----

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

std::expected<int, StoreError> user_version(SqliteDb& c) {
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
std::expected<void, StoreError> apply_step(SqliteDb& c, const Migration& step, const MigrationContext& context) {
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
std::expected<void, StoreError> migrate(SqliteDb& c, std::span<const Migration> steps,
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

std::expected<std::unique_ptr<Database>, StoreError> Database::open(const std::filesystem::path& file,
                                                                    const DatabaseOptions& options,
                                                                    std::span<const Migration> steps,
                                                                    const MigrationContext& context) {
  if (auto made = make_private_file(file); !made) return std::unexpected(made.error());
  std::unique_ptr<Database> database(new Database());
  const std::size_t count = options.connections == 0 ? 1 : options.connections;
  for (std::size_t i = 0; i < count; ++i) {
    auto db = open_connection(file, options);
    if (!db) return std::unexpected(db.error());
    std::unique_ptr<SqliteDb> c(new SqliteDb(*db));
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

Database::~Database() = default;

std::expected<int, StoreError> Database::schema_version() {
  Lease lease = acquire();
  return user_version(lease.connection());
}

Database::Lease Database::acquire() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !idle_.empty(); });
  SqliteDb* c = idle_.back();
  idle_.pop_back();
  return Lease(*this, *c);
}

void Database::release(SqliteDb& c) {
  c.rollback();
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(&c);
  }
  available_.notify_one();
}

Database::Lease::~Lease() { db_.release(c_); }

}  // namespace kelvo::server
