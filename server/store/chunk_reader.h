// ChunkReader: how one chunk engine reads one stored chunk, whole or in pieces.
//
// ChunkFile (chunk_file.h) is the handle its users hold; each engine brings its own reader: a
// file descriptor in the chunk folder, ranged requests to the object store. A reader tells
// stored bytes that are themselves bad (gone, of another size than recorded, cut short) from a
// failure of the process or the network, so that only the first marks a chunk damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kelvo::server {

// ChunkFileError says why a stored chunk could not be read; `damaged` when the stored copy
// itself is bad. The text names neither the chunk nor where it lives: callers add the chunk.
struct ChunkFileError {
  std::string text;
  bool damaged = false;
};

class ChunkReader {
 public:
  virtual ~ChunkReader() = default;

  // read_at reads up to out.size() bytes at `offset` (at least one, as the chunk has them); a
  // copy that ends early is damaged, as a chunk's bytes are all there or the chunk is.
  virtual std::expected<std::size_t, ChunkFileError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

  // read_exact fills `out` from `offset`; an engine may do it in fewer requests than read_at would.
  virtual std::expected<void, ChunkFileError> read_exact(std::uint64_t offset, std::span<std::uint8_t> out);
};

}  // namespace kelvo::server
