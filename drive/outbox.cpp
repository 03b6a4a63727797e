/*
 * Keeps staged drive writes as rows of a SQLite journal plus one staging file per row in
 * dir/files, named by the row id. Changes go through exec, which drops the cached rows_ so the
 * next rows() runs select again; reads filter by account_ unless a caller selects by id. What only
 * this run knows (state, generation, close time, whether the name is flushed) lives in volatile_
 * and is joined to a row by with_this_run. Public methods take lock_, and rows and with_this_run
 * expect it held. open sets up the database, then reconciles rows with files before anyone can use
 * the outbox.
 */
#include "drive/outbox.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

namespace kelvo::drive {
namespace {

// UNIQUE (account, path) lets a path be staged once per account, so a second stage fails the
// constraint, which errno_of turns into EEXIST. AUTOINCREMENT keeps ids of deleted rows from
// coming back, so a staging file left from an old id never matches a new row.
constexpr char SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS staged ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " account TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " base_exists INTEGER NOT NULL, base_size INTEGER NOT NULL, base_mtime INTEGER NOT NULL,"
    " failures INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '',"
    " UNIQUE (account, path))";

// select reads these columns by index, 0 for id through 7 for account, so their order and select
// must change together.
constexpr char COLUMNS[] =
    "SELECT id, path, base_exists, base_size, base_mtime, failures, last_error, account "
    "FROM staged ";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// errno_of maps SQLite's outcome to what a file system caller understands.
int errno_of(int rc) {
  // Extended result codes keep the primary code in the low byte, so the mask maps, for example, a
  // unique-constraint failure to SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return ENOSPC;
    case SQLITE_CONSTRAINT:
      return EEXIST;
    default:
      return EIO;
  }
}

// Flushes the folder itself, so names just created in it outlast a power loss; false when it
// cannot be opened or synced.
bool sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Statement finalizes what it holds.
struct Statement {
  sqlite3_stmt* s = nullptr;
  // sqlite3_finalize does nothing with null, so a failed prepare leaves nothing to clean.
  ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

const char* to_string(Outbox::State state) {
  switch (state) {
    case Outbox::State::Open:
      return "open";
    case Outbox::State::Pending:
      return "pending";
    case Outbox::State::Uploading:
      return "uploading";
  }
  // Reached only with a value outside the three enumerators, which then reads as pending.
  return "pending";
}

std::expected<std::unique_ptr<Outbox>, std::string> Outbox::open(const std::filesystem::path& dir) {
  std::error_code error;
  // Making dir/files also makes dir, so the journal can be created beside it.
  std::filesystem::create_directories(dir / "files", error);
  if (error) return std::unexpected("cannot make " + (dir / "files").string() + ": " + error.message());
  sqlite3* db = nullptr;
  const std::string path = (dir / "journal.db").string();
  // FULLMUTEX makes the connection serialize its own calls, on top of lock_.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    // sqlite3_open_v2 may hand back a handle even when it fails: its message is taken first, then
    // it is closed. A null handle means SQLite could not allocate one.
    const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected("cannot open " + path + ": " + why);
  }
  // A locked database is retried for up to five seconds before a statement fails.
  sqlite3_busy_timeout(db, 5000);
  // Every change is on disk before it returns: WAL with full syncs.
  for (const char* setup : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", SCHEMA}) {
    char* message = nullptr;
    if (sqlite3_exec(db, setup, nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string why = message ? message : "unknown";
      sqlite3_free(message);
      sqlite3_close(db);
      return std::unexpected("cannot set up " + path + ": " + why);
    }
  }
  // The constructor is private, so open is the only way to get an Outbox, and the outbox is
  // reconciled before it is returned.
  std::unique_ptr<Outbox> outbox(new Outbox(dir, db));
  // Staging files whose row is gone (a crash between the two steps of remove) go now, and rows
  // whose file went first (a removal on a full disk) too: they hold nothing.
  std::set<std::string> kept;
  // No account is set yet, so select sees every account's rows. A row whose staging file is
  // missing is dropped through remove.
  for (const Entry& e : outbox->select("ORDER BY id", {})) {  // every account's
    if (std::filesystem::exists(outbox->file_of(e.id), error)) {
      // Kept names are the decimal ids, the same form file_of uses, so the scan below can compare
      // file names with them.
      kept.insert(std::to_string(e.id));
    } else {
      (void)outbox->remove(e.id);
    }
  }
  for (const auto& file : std::filesystem::directory_iterator(dir / "files", error)) {
    // Any other name under files goes, including the files of rows just dropped; a removal that
    // fails is ignored.
    if (!kept.contains(file.path().filename().string())) std::filesystem::remove(file.path(), error);
  }
  return outbox;
}

Outbox::Outbox(std::filesystem::path dir, sqlite3* db) : dir_(std::move(dir)), db_(db) {}

Outbox::~Outbox() { sqlite3_close(db_); }

std::filesystem::path Outbox::file_of(std::int64_t id) const { return dir_ / "files" / std::to_string(id); }

std::expected<void, int> Outbox::exec(const char* sql, const std::vector<Param>& params) {
  Statement st;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr);
  // Parameters bind in order as ?1, ?2 and so on. The first failing bind stops the binding, and
  // then the step is skipped.
  for (std::size_t i = 0; rc == SQLITE_OK && i < params.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(st.s, at, *n);
    } else {
      const auto& text = std::get<std::string>(params[i]);
      // SQLITE_TRANSIENT makes SQLite copy the text, so params need not outlive the statement.
      rc = sqlite3_bind_text(st.s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
  // Dropped whatever the outcome, so the next rows() reads the journal afresh.
  rows_.reset();  // read again at the next look
  // SQLITE_ROW counts as success too, for statements that return rows.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(errno_of(rc));
  return {};
}

std::vector<Outbox::Entry> Outbox::select(const char* where, const std::vector<Param>& params) const {
  std::vector<Entry> entries;
  Statement st;
  const std::string sql = std::string(COLUMNS) + where;
  // A statement that fails to prepare gives no entries, the same as an empty journal.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) return entries;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      sqlite3_bind_int64(st.s, at, *n);
    } else {
      const auto& text = std::get<std::string>(params[i]);
      sqlite3_bind_text(st.s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  }
  auto text_at = [&](int column) {
    const auto* bytes = sqlite3_column_text(st.s, column);
    // A NULL column reads as an empty string.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), sqlite3_column_bytes(st.s, column)) : "";
  };
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    Entry e;
    e.id = sqlite3_column_int64(st.s, 0);
    e.path = text_at(1);
    // base_size goes in as int64 and comes back as uint64 here; the round trip of casts keeps
    // every value.
    e.base = {sqlite3_column_int64(st.s, 2) != 0, static_cast<std::uint64_t>(sqlite3_column_int64(st.s, 3)),
              sqlite3_column_int64(st.s, 4)};
    e.failures = sqlite3_column_int64(st.s, 5);
    e.last_error = text_at(6);
    e.account = text_at(7);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::expected<Outbox::Entry, int> Outbox::stage(const std::string& path, Base base) {
  std::lock_guard guard(lock_);
  if (auto made =
          exec("INSERT INTO staged (path, base_exists, base_size, base_mtime, account) VALUES (?1, ?2, ?3, ?4, ?5)",
               {path, std::int64_t{base.exists}, static_cast<std::int64_t>(base.size), base.mtime, account_});
      !made) {
    return std::unexpected(made.error());
  }
  // Read under lock_, so no other insert through this outbox comes between the INSERT and this
  // call.
  const std::int64_t id = sqlite3_last_insert_rowid(db_);
  // Mode 0600 gives only the owner access to the empty staging file.
  const int fd = ::open(file_of(id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    (void)exec("DELETE FROM staged WHERE id = ?1", {id});
    return std::unexpected(code);
  }
  ::close(fd);
  // named stays false until make_named flushes the folder, and generation 1 counts this first
  // writer.
  volatile_[id] = Volatile{State::Open, 1, 0, false};
  return Entry{id, path, base, State::Open, 1, 0, "", 0, account_};
}

const std::vector<Outbox::Entry>& Outbox::rows() const {
  // Reads this account's rows once and reuses them until exec or set_account drops the cache.
  if (!rows_) rows_ = select("WHERE account = ?1 ORDER BY id", {account_});
  return *rows_;
}

Outbox::Entry Outbox::with_this_run(Entry e) const {
  // A row this run has not touched is a file closed before it started: due now.
  e.state = State::Pending;
  if (auto it = volatile_.find(e.id); it != volatile_.end()) {
    e.state = it->second.state;
    e.generation = it->second.generation;
    e.closed_at = it->second.closed_at;
  }
  return e;
}

std::optional<Outbox::Entry> Outbox::find(const std::string& path) const {
  std::lock_guard guard(lock_);
  for (const Entry& e : rows()) {
    if (e.path == path) return with_this_run(e);
  }
  return std::nullopt;
}

std::optional<Outbox::Entry> Outbox::get(std::int64_t id) const {
  std::lock_guard guard(lock_);
  for (const Entry& e : rows()) {
    if (e.id == id) return with_this_run(e);
  }
  // An entry of another account (the account changed while it was being uploaded).
  std::vector<Entry> other = select("WHERE id = ?1", {id});
  if (other.empty()) return std::nullopt;
  return with_this_run(other.front());
}

void Outbox::set_account(std::string account) {
  std::lock_guard guard(lock_);
  account_ = std::move(account);
  rows_.reset();
}

std::string Outbox::account() const {
  std::lock_guard guard(lock_);
  return account_;
}

std::size_t Outbox::count_of_other_accounts() const {
  std::lock_guard guard(lock_);
  // Counted afresh on each call, because rows_ holds only the current account.
  return select("WHERE account <> ?1", {account_}).size();
}

std::vector<Outbox::Entry> Outbox::all() const {
  std::lock_guard guard(lock_);
  std::vector<Entry> entries;
  entries.reserve(rows().size());
  for (const Entry& e : rows()) entries.push_back(with_this_run(e));
  return entries;
}

std::size_t Outbox::count() const {
  std::lock_guard guard(lock_);
  return rows().size();
}

std::expected<void, int> Outbox::make_named(std::int64_t id) {
  std::lock_guard guard(lock_);
  // For an id this run never staged, the default entry has named true, so it counts as named and
  // nothing is synced.
  Volatile& v = volatile_[id];
  if (v.named) return {};
  // The flush runs with lock_ held, so other calls on the outbox wait for it.
  if (!sync_folder(dir_ / "files")) return std::unexpected(EIO);
  v.named = true;
  return {};
}

std::expected<void, int> Outbox::opened(std::int64_t id) {
  std::lock_guard guard(lock_);
  Volatile& v = volatile_[id];
  v.state = State::Open;
  // On an entry this run has not seen before, the default generation 0 becomes 1.
  ++v.generation;
  return {};
}

std::expected<void, int> Outbox::set_state(std::int64_t id, State state) {
  std::lock_guard guard(lock_);
  Volatile& v = volatile_[id];
  v.state = state;
  // Only Pending sets closed_at; Open and Uploading keep the time of the last close.
  if (state == State::Pending) v.closed_at = now_ms();
  return {};
}

std::expected<void, int> Outbox::failed(std::int64_t id, const std::string& error) {
  std::lock_guard guard(lock_);
  // Only an Uploading entry goes back to Pending, so a failure reported after a writer reopened
  // the file leaves it Open.
  if (auto it = volatile_.find(id); it != volatile_.end() && it->second.state == State::Uploading)
    it->second.state = State::Pending;
  return exec("UPDATE staged SET failures = failures + 1, last_error = ?2 WHERE id = ?1", {id, error});
}

std::expected<void, int> Outbox::rebase(std::int64_t id, Base base) {
  std::lock_guard guard(lock_);
  // failures returns to 0 with the new base, while last_error keeps the last reason.
  return exec("UPDATE staged SET base_exists = ?2, base_size = ?3, base_mtime = ?4, failures = 0 WHERE id = ?1",
              {id, std::int64_t{base.exists}, static_cast<std::int64_t>(base.size), base.mtime});
}

std::expected<void, int> Outbox::move(const std::string& from, const std::string& to, bool folder) {
  std::lock_guard guard(lock_);
  // Only the current account's entries move; staged paths of other accounts keep their old path.
  if (!folder) return exec("UPDATE staged SET path = ?2 WHERE path = ?1 AND account = ?3", {from, to, account_});
  // Every path below the folder: "from/" + rest becomes "to/" + rest.
  return exec(
      "UPDATE staged SET path = ?2 || substr(path, length(?1) + 1) "
      "WHERE substr(path, 1, length(?1) + 1) = ?1 || '/' AND account = ?3",
      {from, to, account_});
}

std::expected<void, int> Outbox::remove(std::int64_t id, bool keep_file) {
  std::lock_guard guard(lock_);
  // volatile_ is dropped first, so this run's state is gone even if the delete then fails.
  volatile_.erase(id);
  // Not flushed at once: losing it costs a check of content, never a file.
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  auto removed = exec("DELETE FROM staged WHERE id = ?1", {id});
  // FULL comes back right after, so only this one delete runs at NORMAL.
  sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  if (!removed && removed.error() == ENOSPC) {
    // A full disk leaves the journal no room even to shrink: the file goes first, which frees
    // its room (a row left without its file holds nothing and is dropped at the next open).
    ::unlink(file_of(id).c_str());
    removed = exec("DELETE FROM staged WHERE id = ?1", {id});
  }
  if (!removed) return removed;
  // With keep_file the caller still owns the file; otherwise it is unlinked after the row, and a
  // failed unlink is not reported.
  if (!keep_file) ::unlink(file_of(id).c_str());
  return {};
}

}  // namespace kelvo::drive
