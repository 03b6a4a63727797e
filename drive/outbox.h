// Outbox: the files written into the drive and not yet on the server, kept until the server holds
// them.
//
// Every entry belongs to the account it was written under ("server|home prefix"): only that
// account's entries are seen (found, listed, counted, moved) and uploaded, so a file written for
// one account never reaches another; the others wait for their account to come back.
//
// Each staged file is a copy of its content in ~/.local/share/kelvo/outbox/files (user data: never
// evicted) and a row of the journal (SQLite, outbox/journal.db, every change durable before it
// returns): the file's path in the drive, the remote version the edit is based on (so a commit
// never replaces a version this device has not seen) and its failures. Whether a file is open,
// waiting or going up is this run's business and kept in memory: a drive that stops for any
// reason finds every row again at its next start, due for upload.
//
//   auto outbox = Outbox::open(data_dir / "outbox");
//   auto entry = (*outbox)->stage("docs/a.txt", Base{.exists = true, .size = 5, .mtime = 10});
//   int fd = ::open((*outbox)->file_of(entry->id).c_str(), O_RDWR);
//   (*outbox)->set_state(entry->id, Outbox::State::Pending);
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;

namespace kelvo::drive {

// Base is the remote version an edit started from: none for a new file.
struct Base {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  friend bool operator==(const Base&, const Base&) = default;
};

class Outbox {
 public:
  // State: Open while a writer holds the file; Pending once closed, until an upload starts;
  // Uploading while one runs (after a failure it is Pending again).
  enum class State { Open, Pending, Uploading };

  struct Entry {
    std::int64_t id = 0;
    std::string path;
    Base base;
    State state = State::Open;
    // generation grows with every opening for writing, so an upload can tell that the content
    // changed under it.
    std::int64_t generation = 0;
    std::int64_t failures = 0;
    std::string last_error;
    // closed_at is when the last writer closed the file (milliseconds since the epoch).
    std::int64_t closed_at = 0;
    std::string account;  // the account it was written under
  };

  // open opens (or creates) the outbox in `dir`: every row is Pending (due at once); staging
  // files without a row are removed.
  static std::expected<std::unique_ptr<Outbox>, std::string> open(const std::filesystem::path& dir);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // set_account makes `account` the one whose entries are seen and staged from now on.
  void set_account(std::string account);
  std::string account() const;
  // count_of_other_accounts is how many entries wait for another account.
  std::size_t count_of_other_accounts() const;

  // stage records a new staged file for `path` with an empty staging file, state Open. The error is
  // an errno (EEXIST when the path is staged already, ENOSPC when the disk is full, EIO else).
  std::expected<Entry, int> stage(const std::string& path, Base base);

  std::optional<Entry> find(const std::string& path) const;
  // get finds an entry of any account.
  std::optional<Entry> get(std::int64_t id) const;
  std::vector<Entry> all() const;
  std::size_t count() const;

  std::filesystem::path file_of(std::int64_t id) const;

  // make_named puts the name of a new staging file on disk (its folder flushed), once; a writer's
  // flush calls it, so that a closed file is found again after a power loss. A row whose file was
  // never named is cleaned at the next open: its writer never saw its close succeed.
  std::expected<void, int> make_named(std::int64_t id);
  // opened marks a new writer: state Open and the next generation.
  std::expected<void, int> opened(std::int64_t id);
  // set_state changes the state; Pending also records the time of the close.
  std::expected<void, int> set_state(std::int64_t id, State state);
  // failed counts a failed upload with its reason; the entry is Pending again.
  std::expected<void, int> failed(std::int64_t id, const std::string& error);
  // rebase makes the version just committed the base of further edits.
  std::expected<void, int> rebase(std::int64_t id, Base base);
  // move renames a staged path, or with `folder` every staged path below it.
  std::expected<void, int> move(const std::string& from, const std::string& to, bool folder);
  // remove forgets the entry and deletes its staging file (after the row, so a crash between
  // leaves a file the next open removes; only on a full disk does the file go first).
  // The removal reaches the disk with the journal's next durable change, not at once: after a
  // power loss the entry may come back, for a file the server already holds (the uploader
  // recognises its content). With `keep_file`, the staging file stays for the caller, who deletes it (file_of) when
  // done; one left by a crash goes at the next open.
  std::expected<void, int> remove(std::int64_t id, bool keep_file = false);

 private:
  Outbox(std::filesystem::path dir, sqlite3* db);
  using Param = std::variant<std::int64_t, std::string>;
  // exec runs one statement with its parameters (?1, ?2, ...); the error is an errno.
  std::expected<void, int> exec(const char* sql, const std::vector<Param>& params);
  std::vector<Entry> select(const char* where, const std::vector<Param>& params) const;
  // rows is the journal as last read (read again after any change); with_this_run adds what this
  // run knows of an entry. Both with the lock held.
  const std::vector<Entry>& rows() const;
  Entry with_this_run(Entry e) const;

  // Volatile is what this run knows of an entry beyond its row.
  struct Volatile {
    State state = State::Pending;
    std::int64_t generation = 0;
    std::int64_t closed_at = 0;
    bool named = true;  // the staging file's name is on disk (false from stage to make_named)
  };

  const std::filesystem::path dir_;
  sqlite3* db_;
  mutable std::mutex lock_;
  std::unordered_map<std::int64_t, Volatile> volatile_;
  mutable std::optional<std::vector<Entry>> rows_;
  std::string account_;
};

const char* to_string(Outbox::State state);

}  // namespace kelvo::drive
