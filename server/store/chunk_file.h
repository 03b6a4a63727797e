// ChunkFile: one stored chunk's file, open for reading in pieces.
//
// Senders read a chunk piece by piece as the receiver takes it, so a slow or stalled receiver
// pins one piece, not the whole chunk. The web face's bodies and the chunk streams both read
// through it.
//
//   auto file = ChunkFile::open(chunks.path_of(hash), hash);
//   auto got = file->read_at(offset, piece);       // > 0 bytes, or an error text
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/content/chunk.h"

namespace kelvo::server {

class ChunkFile {
 public:
  // open opens the file of chunk `hash` at `path`; the error text names the chunk, never the path.
  static std::expected<ChunkFile, std::string> open(const std::filesystem::path& path, const ChunkHash& hash);

  ChunkFile(ChunkFile&& other) noexcept;
  ChunkFile& operator=(ChunkFile&& other) noexcept;
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  ~ChunkFile();

  // size is the file's length when it was opened.
  std::uint64_t size() const { return size_; }

  // read_at reads up to out.size() bytes at `offset` (at least one, as the file has them); a
  // file that ends early is an error, as a chunk's bytes are all there or the chunk is damaged.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  ChunkFile(int fd, std::uint64_t size, const ChunkHash& hash) : fd_(fd), size_(size), hash_(hash) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
  ChunkHash hash_;
};

}  // namespace kelvo::server
