#include "drive/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/content/name_beside.h"
#include "core/content/reader.h"
#include "drive/disk_file.h"

namespace kelvo::drive {
namespace {

using SteadyClock = std::chrono::steady_clock;

// TICK is the longest a worker sleeps without being woken: it then looks at the outbox anyway.
constexpr std::chrono::milliseconds TICK{5000};
constexpr std::chrono::seconds FIRST_RETRY{2};
constexpr std::chrono::seconds MAX_RETRY{60};
// An upload that makes no progress is ended by the connection's own timeouts; this only bounds a
// wait that nothing else would end.
constexpr std::chrono::hours UPLOAD_DEADLINE{6};
constexpr std::chrono::seconds CHECK_DEADLINE{30};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string conflict_name(const std::string& path, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "conflitto %Y-%m-%d %H.%M", &local);
  return name_beside(path, stamp);
}

Uploader::Uploader(UploaderParts parts) : parts_(std::move(parts)) {}

Uploader::~Uploader() { stop(); }

void Uploader::start() {
  std::lock_guard guard(lock_);
  if (!workers_.empty()) return;
  for (std::size_t i = 0; i < WORKERS; ++i) workers_.emplace_back([this] { work(); });
}

void Uploader::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    woken_.notify_all();
  }
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void Uploader::wake(bool retry_now) {
  std::lock_guard guard(lock_);
  ++wakes_;
  if (retry_now) next_try_.clear();
  woken_.notify_all();
}

std::size_t Uploader::uploading() const {
  std::lock_guard guard(lock_);
  return in_flight_.size();
}

std::string Uploader::last_failure() const {
  std::lock_guard guard(lock_);
  return last_failure_;
}

std::uint64_t Uploader::bytes_sent() const {
  std::lock_guard guard(lock_);
  return bytes_sent_;
}

std::optional<Outbox::Entry> Uploader::claim(std::chrono::milliseconds& wait, const std::string& account) {
  const std::vector<Outbox::Entry> entries = parts_.outbox.all();
  const std::int64_t now = now_ms();
  const auto steady_now = SteadyClock::now();
  std::lock_guard guard(lock_);
  for (const Outbox::Entry& entry : entries) {
    // An entry marked Uploading that no worker holds is one whose journal could not be updated
    // after its upload: due like a pending one.
    if (entry.state == Outbox::State::Open || in_flight_.contains(entry.id)) continue;
    // Written for another account: it waits for that one (the outbox follows the sign-in a moment later).
    if (entry.account != account) continue;
    if (const std::int64_t due = entry.closed_at + parts_.quiet.count(); now < due) {
      wait = std::min(wait, std::chrono::milliseconds(due - now));
      continue;
    }
    if (auto it = next_try_.find(entry.id); it != next_try_.end() && steady_now < it->second) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(it->second - steady_now) +
                                std::chrono::milliseconds(1));
      continue;
    }
    in_flight_.insert(entry.id);
    return entry;
  }
  return std::nullopt;
}

void Uploader::work() {
  std::uint64_t seen = 0;
  while (true) {
    {
      std::lock_guard guard(lock_);
      if (stopping_) return;
      seen = wakes_;
    }
    std::chrono::milliseconds wait = TICK;
    const RemoteSession session = parts_.remote.session();
    std::optional<Outbox::Entry> entry;
    if (session.connection && !session.home_prefix.empty()) entry = claim(wait, session.account);
    if (entry) {
      upload(*entry, session);
      std::lock_guard guard(lock_);
      in_flight_.erase(entry->id);
      continue;
    }
    std::unique_lock guard(lock_);
    woken_.wait_for(guard, wait, [&] { return stopping_ || wakes_ != seen; });
  }
}

void Uploader::fail(const Outbox::Entry& entry, const std::string& why) {
  const std::string text = entry.path + ": " + why;
  (void)parts_.outbox.failed(entry.id, why);
  if (parts_.log) parts_.log("upload of " + text);
  std::lock_guard guard(lock_);
  last_failure_ = text;
  const auto pause =
      std::min<std::chrono::seconds>(FIRST_RETRY * (1 << std::min<std::int64_t>(entry.failures, 5)), MAX_RETRY);
  next_try_[entry.id] = SteadyClock::now() + pause;
}

void Uploader::upload(const Outbox::Entry& entry, const RemoteSession& session) {
  const KelvoConnection::Ptr& connection = session.connection;
  const std::string& prefix = session.home_prefix;
  const std::string key = prefix + entry.path;
  const std::filesystem::path file = parts_.outbox.file_of(entry.id);
  (void)parts_.outbox.set_state(entry.id, Outbox::State::Uploading);

  // What the server holds now decides where the edit goes.
  auto remote = wait_until(connection->stat(key), SteadyClock::now() + CHECK_DEADLINE);
  if (!remote || (!*remote && !is_not_found(remote->error()))) {
    if (remote) parts_.remote.lost(connection);
    fail(entry, remote ? remote->error().message : "no answer from the server");
    return;
  }
  const bool exists = remote->has_value();
  const Base there = exists ? Base{true, (*remote)->size, (*remote)->mtime} : Base{};
  std::optional<Committed> ours;
  {
    std::lock_guard guard(lock_);
    if (auto it = committed_.find(entry.id); it != committed_.end()) ours = it->second;
  }
  struct stat st {};
  ::stat(file.c_str(), &st);
  if (ours && ours->generation == entry.generation) {
    // Already on the server: only the journal is behind.
    finish(entry, file, entry.path, false);
    return;
  }
  const bool seen =
      !exists || there == entry.base || (ours && ours->version == there) || holds_this_content(connection, key, file);
  const std::string target = seen ? key : prefix + conflict_name(entry.path, std::time(nullptr));

  auto sent = wait_until(connection->put_file(file.string(), target, nullptr), SteadyClock::now() + UPLOAD_DEADLINE);
  if (!sent || !*sent) {
    if (sent) parts_.remote.lost(connection);
    fail(entry, sent ? sent->error().message : "no answer from the server");
    return;
  }
  {
    std::lock_guard guard(lock_);
    bytes_sent_ += (*sent)->bytes_sent;
    last_failure_.clear();
    next_try_.erase(entry.id);
  }
  if (!seen && parts_.log) parts_.log("conflict: " + entry.path + " changed on the server; this edit is " + target);

  // The file may have been removed, renamed or written again while it went up.
  const std::optional<Outbox::Entry> now = parts_.outbox.get(entry.id);
  if (!now) {
    (void)wait_until(connection->delete_object(target), SteadyClock::now() + CHECK_DEADLINE);
    return;
  }
  if (seen && now->path != entry.path) {
    (void)wait_until(connection->rename(target, prefix + now->path), SteadyClock::now() + CHECK_DEADLINE);
  }
  const Base went_up{true, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec};
  {
    std::lock_guard guard(lock_);
    committed_[entry.id] = Committed{entry.generation, seen ? went_up : Base{}};
  }
  if (now->generation != entry.generation) {
    // Written again meanwhile: what went up is the base of the next upload.
    (void)parts_.outbox.rebase(entry.id, went_up);
    return;
  }
  finish(*now, file, now->path, !seen);
}

void Uploader::finish(const Outbox::Entry& entry, const std::filesystem::path& file, const std::string& path,
                      bool conflict) {
  if (auto removed = parts_.outbox.remove(entry.id, true); !removed) {
    // The server holds it; the journal says otherwise until a removal succeeds.
    (void)parts_.outbox.failed(entry.id, "the journal cannot be updated");
    if (parts_.log) parts_.log("upload of " + path + " done, but the journal cannot be updated (disk full?)");
    std::lock_guard guard(lock_);
    next_try_[entry.id] = SteadyClock::now() + FIRST_RETRY;
    return;
  }
  {
    std::lock_guard guard(lock_);
    committed_.erase(entry.id);
  }
  if (parts_.done) parts_.done(entry.id, path, conflict);
  // Once the server holds it, its chunks join the read cache, and the staging file goes.
  keep_chunks(file);
  ::unlink(file.c_str());
}

// holds_this_content is true when the object at `key` has exactly the chunks of `file`: an
// upload whose journal entry outlived it (the entry's removal is not flushed to disk at once) is
// then not taken for a conflict.
bool Uploader::holds_this_content(const KelvoConnection::Ptr& connection, const std::string& key,
                                  const std::filesystem::path& file) {
  auto remote = wait_until(connection->manifest(key), SteadyClock::now() + CHECK_DEADLINE);
  if (!remote || !*remote) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto local = manifest_from_reader(key, 0, fd);
  ::close(fd);
  return local && local->size == (*remote)->size && local->chunks == (*remote)->chunks;
}

// keep_chunks puts the uploaded content into the read cache, chunk by chunk, so reading it back
// needs no download.
void Uploader::keep_chunks(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::uint8_t> chunk(CHUNK_SIZE);
  for (std::uint64_t at = 0;; at += CHUNK_SIZE) {
    const std::size_t got = read_at(fd, at, chunk).value_or(0);
    if (got == 0) break;
    const std::span<const std::uint8_t> bytes(chunk.data(), got);
    parts_.cache.store(hash_chunk(bytes), bytes);
    if (got < chunk.size()) break;
  }
  ::close(fd);
}

}  // namespace kelvo::drive
