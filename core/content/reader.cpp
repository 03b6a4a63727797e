#include "core/content/reader.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace kelvo {
namespace {

// fill reads into `buffer` until it is full or the file ends; it returns the bytes held.
std::expected<std::size_t, ReadError> fill(int fd, std::span<std::uint8_t> buffer) {
  std::size_t held = 0;
  while (held < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      return std::unexpected(ReadError{code, std::strerror(code)});
    }
    held += static_cast<std::size_t>(n);
  }
  return held;
}

}  // namespace

std::expected<Manifest, ReadError> manifest_from_reader(std::string key, std::int64_t mtime, int fd) {
  // One chunk buffer, reused; left uninitialised since every byte hashed was just read.
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
  std::span<std::uint8_t> buffer(storage.get(), CHUNK_SIZE);

  Manifest m;
  m.key = std::move(key);
  m.mtime = mtime;
  for (;;) {
    auto held = fill(fd, buffer);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held == 0) break;
    m.chunks.push_back({hash_chunk(buffer.first(*held)), m.size, *held});
    m.size += *held;
    if (*held < buffer.size()) break;
  }
  return m;
}

}  // namespace kelvo
