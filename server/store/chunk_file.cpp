#include "server/store/chunk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvo::server {

std::expected<ChunkFile, std::string> ChunkFile::open(const std::filesystem::path& path, const ChunkHash& hash) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("chunk " + hash.to_hex() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected("chunk " + hash.to_hex() + ": " + std::strerror(error));
  }
  // A chunk is read whole and in order: let the kernel read ahead generously.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ChunkFile(fd, static_cast<std::uint64_t>(st.st_size), hash);
}

ChunkFile::ChunkFile(ChunkFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), hash_(other.hash_) {}

ChunkFile& ChunkFile::operator=(ChunkFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    hash_ = other.hash_;
  }
  return *this;
}

ChunkFile::~ChunkFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> ChunkFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return std::unexpected("chunk " + hash_.to_hex() + " is shorter than recorded");
    return std::unexpected("chunk " + hash_.to_hex() + ": " + std::strerror(errno));
  }
}

}  // namespace kelvo::server
