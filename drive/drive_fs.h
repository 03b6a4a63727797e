// DriveFs: the file system the kernel sees at ~/KelvoDrive, over FUSE's low-level interface.
//
// Folders and attributes come from the tree (drive_tree.h), so `ls -l` and `stat` never wait
// for the network. Reading a file fetches only the chunks that cover the bytes asked for (and,
// while a reader goes forward, the next few ahead), each verified, from the chunk cache or the
// server. A read that needs the server fails with EIO at once when the drive is offline, and
// after READ_DEADLINE at most otherwise, so nothing a file manager does hangs for long.
//
// Writing (drive_writes.cpp): a file opened for writing is copied into the outbox (outbox.h) and
// written there; its last close makes it due for upload. Changes of names (drive_names.cpp) are
// made on the server at once and fail with EIO when it cannot be reached.
//
// Extended attributes: "user.kelvo.state" reads "cloud", "cached", "pinned", "pending",
// "uploading" or "synced"; "user.kelvo.pin" reads "1" or "0" and is set with "1" or "0"
// (removing it unpins).
//
//   DriveFs fs(parts);
//   fs.mount("/home/alice/KelvoDrive");   // then fs.run() serves until unmounted
//   fs.apply(listing);                    // from the refresh thread: tells the kernel what changed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drive/chunk_cache.h"
#include "drive/chunk_fetcher.h"
#include "drive/drive_remote.h"
#include "drive/drive_tree.h"
#include "drive/manifest_cache.h"
#include "drive/outbox.h"
#include "drive/pins.h"

struct fuse_session;

namespace kelvo::drive {

// READ_DEADLINE bounds how long one read waits for the server.
inline constexpr std::chrono::seconds READ_DEADLINE{25};
// FIRST_LISTING_WAIT bounds how long a folder opened right after the mount waits for the first
// listing.
inline constexpr std::chrono::seconds FIRST_LISTING_WAIT{10};

// FileState is what "user.kelvo.state" says of a file.
enum class FileState { Cloud, Cached, Pinned, Pending, Uploading, Synced };
const char* to_string(FileState state);

struct DriveParts {
  DriveRemote& remote;
  ChunkCache& cache;
  ChunkFetcher& fetcher;
  ManifestCache& manifests;
  Pins& pins;
  Outbox& outbox;
  // pins_changed is called after the user pinned or unpinned something.
  std::function<void()> pins_changed;
  // staged_closed is called when the last writer of a staged file closed it: an upload is due.
  std::function<void()> staged_closed;
  // chunk_written is told of each whole chunk a writer completed going forward from the start of
  // an empty file: the staged entry and the chunk's offset.
  std::function<void(std::int64_t, std::uint64_t)> chunk_written;
  // names_changed is called after a change of names on the server (a refresh confirms it).
  std::function<void()> names_changed;
  // log receives a line for what the user should be able to find out later.
  std::function<void(const std::string&)> log;
};

class DriveFs {
 public:
  explicit DriveFs(DriveParts parts);
  ~DriveFs();
  DriveFs(const DriveFs&) = delete;
  DriveFs& operator=(const DriveFs&) = delete;

  // mount attaches the file system at `folder`; run serves it until it is unmounted (or the
  // process is told to stop) and returns then.
  std::expected<void, std::string> mount(const std::filesystem::path& folder);
  void run();
  // unmount detaches the folder; run then returns once nothing uses it any more.
  void unmount();
  bool mounted() const;

  // set_ready ends the wait of the first lookups and listings: until the first listing (or the
  // news that there will be none soon) a folder that is opened waits up to FIRST_LISTING_WAIT
  // rather than show empty. ready is whether that happened. set_ready_after bounds that wait: a
  // listing saved by an earlier run is shown once `wait` passed without a fresh one.
  void set_ready();
  void set_ready_after(std::chrono::milliseconds wait);
  bool ready() const;

  // apply shows a newer listing and tells the kernel which of its cached names, attributes and
  // pages are stale. `all_folders` also drops every folder listing the kernel cached. The staged
  // files of the outbox are shown over the listing, with their local size and time.
  void apply(const Listing& listing, bool all_folders = false);

  // uploaded tells that the upload of the staged entry `id` for `path` is done (the server holds
  // it, or a conflict copy of it).
  void uploaded(std::int64_t id, const std::string& path);

  // The counts the status reports.
  std::size_t file_count() const;
  std::size_t folder_count() const;

  // pinned_files is every file the pins cover, as (key, size, time), for the pin worker.
  struct FileRef {
    std::string key;
    std::uint64_t size;
    std::int64_t mtime;
  };
  std::vector<FileRef> pinned_files() const;

  // manifest_of finds the manifest of a file: kept, or fetched before `deadline`; EIO when it
  // cannot be had, ENOENT when the server no longer has the file.
  std::expected<std::shared_ptr<const Manifest>, int> manifest_of(const FileRef& file, Clock::time_point deadline);

  // The file system operations (drive_fs.cpp registers them with FUSE).
  struct Ops;

 private:
  struct OpenFolder;

  // Piece is a range of a cached chunk's file (or of a staging file) that a read replies with, spliced to the kernel
  // without passing through this process's memory.
  struct Piece {
    int fd;  // owned: closed once replied
    std::uint64_t offset;
    std::size_t length;
  };

  // OpenFile is one open of a file: for reading, the remote content it had when opened; for
  // writing (or a staged file), the staging file.
  struct OpenFile {
    FileRef file;
    Ino ino = 0;
    std::mutex lock;
    std::shared_ptr<const Manifest> manifest;
    std::uint64_t next_offset = 0;
    int staging_fd = -1;      // the staging file, when the file is staged
    std::int64_t staged = 0;  // its outbox entry
    bool writer = false;      // opened for writing
    // While a writer goes forward from the start of an empty file, `written` is how far it got:
    // each whole chunk it completes can be sent ahead of the upload (ahead_sender.h).
    bool forward = false;
    std::uint64_t written = 0;
  };

  // The writes (drive_writes.cpp).
  std::expected<std::unique_ptr<OpenFile>, int> open_file(Ino ino, int flags);
  std::expected<std::pair<DriveNode, std::unique_ptr<OpenFile>>, int> create(Ino parent, const std::string& name,
                                                                             int flags);
  std::expected<std::size_t, int> write(OpenFile& file, const char* data, std::size_t size, std::uint64_t offset);
  void went_forward(OpenFile& file, std::uint64_t offset, std::size_t size);
  std::expected<DriveNode, int> set_size(Ino ino, std::uint64_t size, OpenFile* open);
  std::expected<DriveNode, int> set_mtime(Ino ino, std::int64_t mtime);
  std::expected<void, int> sync(OpenFile& file);
  void close(std::unique_ptr<OpenFile> file);
  // stage_existing copies a file's remote content into a new outbox entry (nothing when
  // `truncate`), fetching only the chunks not cached.
  std::expected<std::int64_t, int> stage_existing(Ino ino, bool truncate);
  std::expected<Piece, int> staged_piece(OpenFile& file, std::uint64_t offset, std::size_t size);

  // The changes of names (drive_names.cpp).
  std::expected<DriveNode, int> make_folder(Ino parent, const std::string& name);
  std::expected<void, int> remove_file(Ino parent, const std::string& name);
  std::expected<void, int> remove_folder(Ino parent, const std::string& name);
  std::expected<void, int> rename(Ino parent, const std::string& name, Ino new_parent, const std::string& new_name,
                                  unsigned flags);
  // online_connection is the live connection, or EIO at once: a change of names never waits.
  std::expected<KelvoConnection::Ptr, int> online_connection() const;
  // remote_call runs a request on the server and maps its failure to an errno (ENOENT when the
  // object is not there, EIO otherwise, logged with `what`).
  template <typename T>
  std::expected<void, int> remote_call(asio::awaitable<KelvoResult<T>> call, const KelvoConnection::Ptr& via,
                                       const std::string& what);
  std::string child_path(Ino parent, const std::string& name) const;
  // staging_lock_ makes one staging at a time, so two writers of a file share one copy.
  std::mutex staging_lock_;
  // writers_ counts the writers of each staged entry; a last close makes it due for upload.
  std::mutex writers_lock_;
  std::unordered_map<std::int64_t, int> writers_;
  // synced_ are the paths this drive uploaded since they last changed on the server.
  std::mutex synced_lock_;
  std::unordered_set<std::string> synced_;

  std::string key_of(const std::string& path) const;
  FileState state_of(const DriveNode& node, const std::string& path);
  std::expected<std::vector<Piece>, int> read(OpenFile& file, std::uint64_t offset, std::size_t size);
  void log(const std::string& line) const;

  DriveParts parts_;
  mutable std::shared_mutex tree_lock_;
  DriveTree tree_;
  // kernel_versions_ is the content version the kernel's page cache holds for each file opened.
  std::unordered_map<Ino, std::uint64_t> kernel_versions_;
  fuse_session* session_ = nullptr;
  std::filesystem::path folder_;
  mutable std::mutex mount_lock_;
  bool mounted_ = false;
  mutable std::mutex ready_lock_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
  std::chrono::steady_clock::time_point ready_by_ = std::chrono::steady_clock::time_point::max();

  void wait_ready();
};

// clear_stale_mount detaches `folder` when a drive that is gone left it mounted (the folder then
// fails with ENOTCONN); true when it did.
bool clear_stale_mount(const std::filesystem::path& folder);

}  // namespace kelvo::drive
