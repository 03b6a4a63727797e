// Uploader: brings every staged file of the outbox to the server, for ever, across restarts.
//
// A staged file is due once its last writer closed it and a quiet period passed (so an editor's
// save, written to a temporary name and renamed over the old one, is one upload). Before it
// commits, the uploader checks that the server still holds the version the edit was based on;
// if another client changed it meanwhile, the edit is committed beside it as
// "name (conflitto AAAA-MM-GG hh.mm).ext" and the other version stays. Only the chunks the server
// lacks are sent (the manifest path of every upload). A failed upload is tried again, waiting
// longer each time (2 s doubling to 60 s), and at once after a new sign-in. When the server
// holds the file, its chunks join the read cache and the staging file goes.
//
//   Uploader uploader({.remote = remote, .outbox = *outbox, .cache = cache, .done = ...});
//   uploader.start();
//   uploader.wake();      // a file was closed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/chunk_cache.h"
#include "drive/drive_remote.h"
#include "drive/outbox.h"

namespace kelvo::drive {

struct UploaderParts {
  DriveRemote& remote;
  Outbox& outbox;
  ChunkCache& cache;
  // done is told of every finished upload: the entry, the path it was staged at, and whether it
  // went to a conflict copy.
  std::function<void(std::int64_t id, const std::string& path, bool conflict)> done;
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds quiet{500};
};

// conflict_name is the name a conflicting edit of `path` is committed under, at the local time
// `when`: "dir/name (conflitto 2026-12-13 11.30).ext".
std::string conflict_name(const std::string& path, std::time_t when);

class Uploader {
 public:
  explicit Uploader(UploaderParts parts);
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  void start();
  void stop();
  // wake makes the uploader look at the outbox now; a retry waiting out its pause goes at once
  // when `retry_now`.
  void wake(bool retry_now = false);

  // uploading is how many uploads run; last_failure the last failure's text ("" after a success).
  std::size_t uploading() const;
  std::string last_failure() const;
  std::uint64_t bytes_sent() const;

 private:
  // WORKERS is how many uploads run at once (small files go up side by side).
  static constexpr std::size_t WORKERS = 8;

  void work();
  // claim takes a due entry of `account` no worker holds, or lowers `wait` to when one may be due.
  std::optional<Outbox::Entry> claim(std::chrono::milliseconds& wait, const std::string& account);
  void upload(const Outbox::Entry& entry, const RemoteSession& session);
  void fail(const Outbox::Entry& entry, const std::string& why);
  void keep_chunks(const std::filesystem::path& file);
  bool holds_this_content(const KelvoConnection::Ptr& connection, const std::string& key,
                          const std::filesystem::path& file);
  // finish ends an entry the server holds: its chunks into the cache, its journal row gone.
  void finish(const Outbox::Entry& entry, const std::filesystem::path& file, const std::string& path, bool conflict);

  UploaderParts parts_;
  mutable std::mutex lock_;
  std::condition_variable woken_;
  bool stopping_ = false;
  std::uint64_t wakes_ = 0;
  std::set<std::int64_t> in_flight_;
  std::string last_failure_;
  std::uint64_t bytes_sent_ = 0;
  // committed_ is what an upload committed for an entry whose journal could not be updated after
  // it (a full disk): the version the server then holds is this device's own, not a conflict.
  struct Committed {
    std::int64_t generation;
    Base version;
  };
  std::map<std::int64_t, Committed> committed_;
  // next_try_ is when each failed entry may be tried again.
  std::map<std::int64_t, std::chrono::steady_clock::time_point> next_try_;
  std::vector<std::thread> workers_;
};

}  // namespace kelvo::drive
