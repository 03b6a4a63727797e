// Local files to and from the server.
//
//   auto summary = co_await put_file(client, "/home/ada/a.bin", "ada/a.bin", progress);
//   auto size = co_await get_file(client, "ada/a.bin", "/home/ada/copy.bin", progress);
//
// Progress sinks are called from whichever thread does the work (the blocking pool or the io
// thread), often in quick succession: a receiver must be thread-safe and hand values to its own
// thread. Every file operation runs on the blocking pool.
//
// A download is written to a temporary file beside the destination, each chunk at its offset as
// soon as it is verified (several arrive at once), fsynced once every chunk was, and only then
// renamed over the destination, whose folder is fsynced after: the destination is either left
// untouched or replaced by the complete object, never by a partial one, even across a crash. The
// temporary file is removed on failure. The file takes the permission bits of the file it
// replaces (0666 less the umask for a new one), never its set-user-ID, set-group-ID or sticky bit.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/client/download.h"
#include "core/client/upload.h"

namespace kelvo {

// ProgressSink receives (done, total) in bytes.
using ProgressSink = std::function<void(std::uint64_t done, std::uint64_t total)>;

// FileSource is the ChunkSource of an open local file: positional reads, so concurrent reads do
// not disturb each other, each reporting the bytes handed out so far (never above `total`).
class FileSource : public ChunkSource {
 public:
  // FileSource takes ownership of `fd` and closes it when destroyed. A small file already read
  // whole is passed as `held`: reads are then served from it, not from the file again.
  FileSource(int fd, std::uint64_t total, ProgressSink progress,
             std::optional<std::vector<std::uint8_t>> held = std::nullopt);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> into) override;

 private:
  int fd_;
  std::uint64_t total_;
  ProgressSink progress_;
  std::atomic<std::uint64_t> read_total_{0};
  std::optional<std::vector<std::uint8_t>> held_;
};

// put_file uploads the file at `path` under `key` with its modification time, then reports
// (size, size) once more.
asio::awaitable<ClientResult<UploadSummary>> put_file(ClientPtr client, std::string path, std::string key,
                                                      ProgressSink progress);

// get_file downloads `key` into `dest` and returns the object's size. The object is stat-ed
// first: when that fails, nothing local is touched.
asio::awaitable<ClientResult<std::uint64_t>> get_file(ClientPtr client, std::string key, std::string dest,
                                                      ProgressSink progress);

}  // namespace kelvo
