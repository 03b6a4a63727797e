/*
 * A chunk file is opened with POSIX calls, its size is checked, and its pieces are read with pread
 * at explicit offsets, so no shared file position moves. The object owns the descriptor. A move
 * hands it over and leaves -1 behind, and the destructor closes whatever remains. Errors are
 * flagged as damaged only when they point at the file itself.
 */
#include "server/store/chunk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/content/chunk.h"

namespace kelvo::server {
namespace {

// failure describes a failed system call; only errors of the file itself make it damaged.
ChunkFileError failure(int error) {
  // These errno values mean the file is missing or unreadable, while others such as EMFILE or
  // EACCES are not counted as damage.
  const bool damaged = error == ENOENT || error == EIO || error == ENOTDIR || error == EISDIR;
  return ChunkFileError{std::strerror(error), damaged};
}

}  // namespace

std::expected<ChunkFile, ChunkFileError> ChunkFile::open(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(ChunkFileError{std::strerror(error), false});
  }
  const auto found = static_cast<std::uint64_t>(st.st_size);
  // A size other than the recorded one, or one larger than CHUNK_SIZE, marks the copy as damaged.
  if (found != size || size > CHUNK_SIZE) {
    ::close(fd);
    return std::unexpected(
        ChunkFileError{"size " + std::to_string(found) + " instead of " + std::to_string(size), true});
  }
  // A chunk is read whole and in order: let the kernel read ahead generously.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ChunkFile(fd, size);
}

ChunkFile::ChunkFile(ChunkFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ChunkFile& ChunkFile::operator=(ChunkFile&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before the other one is taken, so it does not leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

ChunkFile::~ChunkFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, ChunkFileError> ChunkFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (got > 0) return static_cast<std::size_t>(got);
    // A read interrupted by a signal is retried, and a zero-byte result is reported as a damaged
    // file.
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return std::unexpected(ChunkFileError{"file shorter than recorded", true});
    return std::unexpected(failure(errno));
  }
}

std::expected<void, ChunkFileError> ChunkFile::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // read_at may return fewer bytes than asked. For example, 1000 of 4096 moves the offset by 1000
  // and asks again for 3096.
  while (!out.empty()) {
    auto got = read_at(offset, out);
    if (!got) return std::unexpected(got.error());
    offset += *got;
    out = out.subspan(*got);
  }
  return {};
}

}  // namespace kelvo::server
