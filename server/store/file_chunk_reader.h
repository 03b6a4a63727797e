// FileChunkReader: a chunk file of the chunk folder, read through its descriptor.
//
//   auto file = FileChunkReader::open(path, recorded_size);    // a ChunkFile
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "server/store/chunk_file.h"

namespace kelvo::server {

class FileChunkReader : public ChunkReader {
 public:
  // open opens the file at `path`, which must hold `size` bytes (a chunk's recorded length).
  static std::expected<ChunkFile, ChunkFileError> open(const std::filesystem::path& path, std::uint64_t size);

  explicit FileChunkReader(int fd) : fd_(fd) {}
  FileChunkReader(const FileChunkReader&) = delete;
  FileChunkReader& operator=(const FileChunkReader&) = delete;
  ~FileChunkReader() override;

  std::expected<std::size_t, ChunkFileError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  int fd_ = -1;
};

}  // namespace kelvo::server
