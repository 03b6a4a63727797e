// Chunk addressing: every chunk of file content is named by the SHA-256 digest of its bytes.
//
// The server uses the digest to tell which chunks it already holds; the client uses it to check
// every chunk it downloads.
//
//   ChunkHash h = hash_chunk(buffer);          // one pass over the caller's bytes, no copy
//   if (!verify_chunk(h, received)) ...        // constant work per byte
//   log << to_string(h);                       // 64 lowercase hexadecimal digits
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kelvo {

// CHUNK_SIZE is the length of every chunk but the last of an object, and the largest chunk a
// chunk header may declare.
inline constexpr std::size_t CHUNK_SIZE = 4 * 1024 * 1024;

// ChunkHash is the 32-byte SHA-256 digest of a chunk, in the digest's own byte order.
struct ChunkHash {
  static constexpr std::size_t SIZE = 32;
  std::array<std::uint8_t, SIZE> bytes{};

  // to_hex returns 64 characters: two lowercase, zero-padded hexadecimal digits per byte.
  std::string to_hex() const;

  friend auto operator<=>(const ChunkHash&, const ChunkHash&) = default;
};

// hash_chunk returns the SHA-256 digest of `bytes`, computed in one pass over the caller's buffer.
ChunkHash hash_chunk(std::span<const std::uint8_t> bytes);

// verify_chunk is true exactly when hash_chunk(bytes) equals `hash`.
bool verify_chunk(const ChunkHash& hash, std::span<const std::uint8_t> bytes);

// to_string is the display form: the 64 hexadecimal digits.
std::string to_string(const ChunkHash& hash);

// debug_string is the debug form: "ChunkHash(" + the 64 digits + ")".
std::string debug_string(const ChunkHash& hash);

}  // namespace kelvo

template <>
struct std::hash<kelvo::ChunkHash> {
  std::size_t operator()(const kelvo::ChunkHash& h) const noexcept {
    // The digest is already uniformly distributed: its first bytes are a good hash.
    std::size_t v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = (v << 8) | h.bytes[i];
    return v;
  }
};
