// ChunkFile: one stored chunk's file, open for reading, whole or in pieces.
//
// Every reader of chunk files goes through it: whole reads of the chunk store, the chunk streams
// that send a chunk piece by piece as the receiver takes it (a slow or stalled receiver pins one
// piece, not the whole chunk), and the web face's bodies. It tells a file that is itself bad
// (gone, of another size than recorded, cut short, unreadable) from a process that merely lacks
// a resource, so that only the first marks a chunk damaged.
//
//   auto file = ChunkFile::open(chunks.path_of(hash), recorded_size);
//   auto got = file->read_at(offset, piece);       // > 0 bytes, or a ChunkFileError
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace kelvo::server {

// ChunkFileError says why a chunk file could not be read; `damaged` when the file itself is bad.
// The text names neither the chunk nor the path: callers add the chunk.
struct ChunkFileError {
  std::string text;
  bool damaged = false;
};

class ChunkFile {
 public:
  // open opens the file at `path`, which must hold `size` bytes (a chunk's recorded length).
  static std::expected<ChunkFile, ChunkFileError> open(const std::filesystem::path& path, std::uint64_t size);

  ChunkFile(ChunkFile&& other) noexcept;
  ChunkFile& operator=(ChunkFile&& other) noexcept;
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  ~ChunkFile();

  std::uint64_t size() const { return size_; }

  // read_at reads up to out.size() bytes at `offset` (at least one, as the file has them); a
  // file that ends early is damaged, as a chunk's bytes are all there or the chunk is.
  std::expected<std::size_t, ChunkFileError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // read_exact fills `out` from `offset`.
  std::expected<void, ChunkFileError> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  ChunkFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace kelvo::server
