/*
 * Builds and parses the 41-byte chunk header: a version byte, the chunk hash at offset 1 and a
 * little-endian length at offset 33. Decoding reports the first WireError it meets, and to_string
 * turns any WireError into text.
 */
#include "core/wire/chunk_header.h"

#include <algorithm>

#include "core/wire/frame.h"

namespace kelvo {

namespace {
constexpr std::size_t HASH_OFFSET = 1;
constexpr std::size_t LEN_OFFSET = HASH_OFFSET + ChunkHash::SIZE;
// Fails the build if the fixed offsets stop adding up to the header length, so encode and decode
// never step outside the 41 bytes.
static_assert(LEN_OFFSET + sizeof(std::uint64_t) == CHUNK_HEADER_LEN);
}  // namespace

std::string to_string(const WireError& error) {
  if (const auto* e = std::get_if<WireError::TooLarge>(&error.kind)) {
    return "declared length " + std::to_string(e->n) + " exceeds limit";
  }
  if (const auto* e = std::get_if<WireError::UnsupportedVersion>(&error.kind)) {
    return "unsupported protocol version " + std::to_string(e->version);
  }
  return "truncated header";
}

std::array<std::uint8_t, CHUNK_HEADER_LEN> encode_chunk_header(const ChunkHash& hash, std::uint64_t len) {
  std::array<std::uint8_t, CHUNK_HEADER_LEN> out{};
  out[0] = PROTOCOL_VERSION;
  std::copy(hash.bytes.begin(), hash.bytes.end(), out.begin() + HASH_OFFSET);
  // Byte i takes bits 8i to 8i+7, least significant first: a len of 300 gives 2C 01 and then six
  // zero bytes.
  for (std::size_t i = 0; i < sizeof len; ++i) out[LEN_OFFSET + i] = static_cast<std::uint8_t>(len >> (8 * i));
  return out;
}

std::expected<ChunkHeader, WireError> decode_chunk_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < CHUNK_HEADER_LEN) return std::unexpected(WireError{WireError::Truncated{}});
  if (bytes[0] != PROTOCOL_VERSION) return std::unexpected(WireError{WireError::UnsupportedVersion{bytes[0]}});
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < sizeof len; ++i) len |= static_cast<std::uint64_t>(bytes[LEN_OFFSET + i]) << (8 * i);
  if (len > MAX_CHUNK_LEN) return std::unexpected(WireError{WireError::TooLarge{len}});
  ChunkHeader header{.hash = {}, .len = len};
  std::copy_n(bytes.begin() + HASH_OFFSET, ChunkHash::SIZE, header.hash.bytes.begin());
  return header;
}

}  // namespace kelvo
