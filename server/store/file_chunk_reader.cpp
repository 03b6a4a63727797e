/*
 * Opens chunk files checked against their recorded size and reads them with positioned reads.
 * Errors that mean the file itself is bad are flagged as damaged, so callers can tell them apart
 * from passing failures such as a lack of descriptors.
 */
#include "server/store/file_chunk_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/content/chunk.h"

namespace kelvo::server {
namespace {

// failure describes a failed system call; only errors of the file itself make it damaged.
ChunkFileError failure(int error) {
  const bool damaged = error == ENOENT || error == EIO || error == ENOTDIR || error == EISDIR;
  return ChunkFileError{std::strerror(error), damaged};
}

}  // namespace

std::expected<ChunkFile, ChunkFileError> FileChunkReader::open(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(errno));
  // The reader owns the descriptor from here, so each early return below closes it.
  auto reader = std::make_unique<FileChunkReader>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ChunkFileError{std::strerror(errno), false});
  const auto found = static_cast<std::uint64_t>(st.st_size);
  // A size other than the recorded one, or one above CHUNK_SIZE, marks the file damaged. For
  // example, recorded 1000 and found 998 gives "size 998 instead of 1000".
  if (found != size || size > CHUNK_SIZE)
    return std::unexpected(
        ChunkFileError{"size " + std::to_string(found) + " instead of " + std::to_string(size), true});
  // A chunk is read whole and in order: let the kernel read ahead generously.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ChunkFile(std::move(reader), size);
}

FileChunkReader::~FileChunkReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, ChunkFileError> FileChunkReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    // A short read returns what it got and leaves the looping to the caller. Zero bytes before the
    // end means the file shrank after open.
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return std::unexpected(ChunkFileError{"file shorter than recorded", true});
    return std::unexpected(failure(errno));
  }
}

}  // namespace kelvo::server
