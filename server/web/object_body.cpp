#include "server/web/object_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvo::server::web {

ObjectBody::ObjectBody(PathOf path_of, std::vector<ChunkRef> chunks, std::uint64_t start)
    : path_of_(std::move(path_of)), chunks_(std::move(chunks)), start_(start) {}

ObjectBody::~ObjectBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> ObjectBody::open_chunk(std::size_t index) {
  if (index == open_index_) return {};
  if (fd_ >= 0) ::close(fd_);
  open_index_ = SIZE_MAX;
  const auto path = path_of_(chunks_[index].hash);
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return std::unexpected("chunk " + chunks_[index].hash.to_hex() + ": " + std::strerror(errno));
  // The whole chunk is read in order: let the kernel read ahead generously.
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  open_index_ = index;
  return {};
}

std::expected<std::size_t, std::string> ObjectBody::read(std::uint64_t offset, std::span<char> out) {
  const std::uint64_t position = start_ + offset;
  // The chunk holding `position`: the last one starting at or before it.
  auto after = std::upper_bound(chunks_.begin(), chunks_.end(), position,
                                [](std::uint64_t p, const ChunkRef& ref) { return p < ref.offset; });
  if (after == chunks_.begin()) return std::unexpected(std::string("read before the first chunk"));
  const std::size_t index = static_cast<std::size_t>(after - chunks_.begin()) - 1;
  const ChunkRef& ref = chunks_[index];
  if (position >= ref.offset + ref.len) return std::unexpected(std::string("read past the end of the object"));
  if (auto opened = open_chunk(index); !opened) return std::unexpected(opened.error());
  const std::uint64_t within = position - ref.offset;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), ref.len - within));
  for (;;) {
    const ssize_t got = ::pread(fd_, out.data(), want, static_cast<off_t>(within));
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return std::unexpected("chunk " + ref.hash.to_hex() + " is shorter than recorded");
    return std::unexpected("chunk " + ref.hash.to_hex() + ": " + std::strerror(errno));
  }
}

}  // namespace kelvo::server::web
