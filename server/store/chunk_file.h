// ChunkFile: one stored chunk, open for reading, whole or in pieces, wherever its engine keeps it.
//
// Every reader of stored chunks goes through it: whole reads of the chunk store, the chunk
// streams that send a chunk piece by piece as the receiver takes it (a slow or stalled receiver
// pins one piece, not the whole chunk), and the web face's bodies. The engine's reader
// (chunk_reader.h) does the reading; opening it has already checked that the chunk is there and
// of its recorded size.
//
//   auto file = chunks.open_content(hash, recorded_size);
//   auto got = file->read_at(offset, piece);       // > 0 bytes, or a ChunkFileError
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "server/store/chunk_reader.h"

namespace kelvo::server {

class ChunkFile {
 public:
  ChunkFile(std::unique_ptr<ChunkReader> reader, std::uint64_t size) : reader_(std::move(reader)), size_(size) {}

  std::uint64_t size() const { return size_; }

  // read_at reads up to out.size() bytes at `offset` (at least one); see ChunkReader.
  std::expected<std::size_t, ChunkFileError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    return reader_->read_at(offset, out);
  }

  // read_exact fills `out` from `offset`.
  std::expected<void, ChunkFileError> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
    return reader_->read_exact(offset, out);
  }

 private:
  std::unique_ptr<ChunkReader> reader_;
  std::uint64_t size_ = 0;
};

}  // namespace kelvo::server
