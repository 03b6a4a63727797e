/*
 * Default read_exact calls read_at repeatedly, advancing the offset and trimming the span by each
 * count, and returns the first error unchanged.
 */
#include "server/store/chunk_reader.h"

namespace kelvo::server {

std::expected<void, ChunkFileError> ChunkReader::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = read_at(offset, out);
    if (!got) return std::unexpected(got.error());
    offset += *got;
    out = out.subspan(*got);
  }
  return {};
}

}  // namespace kelvo::server
