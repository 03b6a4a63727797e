// Chunk header: the fixed 41 bytes that announce raw chunk content on a chunk stream.
//
//   offset 0   1 byte   version, PROTOCOL_VERSION (0)
//   offset 1   32 bytes the chunk's ChunkHash, in digest order
//   offset 33  8 bytes  the chunk's length, unsigned, little-endian
//
// Exactly `len` content bytes follow the header on the stream. WireError is also the error of the
// stream layer's frame length prefix (TooLarge with the frame length).
//
//   auto header = encode_chunk_header(ref.hash, ref.len);
//   auto got = decode_chunk_header(first_41_bytes);
//   if (!got) return to_string(got.error());   // e.g. "declared length 4194305 exceeds limit"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "core/content/chunk.h"

namespace kelvo {

// CHUNK_HEADER_LEN is the size of every chunk header.
inline constexpr std::size_t CHUNK_HEADER_LEN = 41;

// MAX_CHUNK_LEN is the largest length a chunk header may declare: CHUNK_SIZE, so every chunk the
// client produces fits exactly.
inline constexpr std::uint64_t MAX_CHUNK_LEN = CHUNK_SIZE;

// ChunkHeader is a decoded chunk header.
struct ChunkHeader {
  ChunkHash hash;
  std::uint64_t len = 0;
  friend bool operator==(const ChunkHeader&, const ChunkHeader&) = default;
};

// WireError is why a chunk header (or a stream's frame length prefix) was refused.
struct WireError {
  // TooLarge: the declared length `n` is above the limit.
  struct TooLarge {
    std::uint64_t n;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // UnsupportedVersion: the version byte is not PROTOCOL_VERSION.
  struct UnsupportedVersion {
    std::uint8_t version;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  // Truncated: fewer than CHUNK_HEADER_LEN bytes.
  struct Truncated {
    friend bool operator==(const Truncated&, const Truncated&) = default;
  };
  std::variant<TooLarge, UnsupportedVersion, Truncated> kind;

  friend bool operator==(const WireError&, const WireError&) = default;
};

// to_string gives the error's text: "declared length {n} exceeds limit",
// "unsupported protocol version {v}", "truncated header".
std::string to_string(const WireError& error);

// encode_chunk_header returns version 0, the hash bytes and `len` little-endian. It does not check
// `len`: callers pass chunk lengths from manifests.
std::array<std::uint8_t, CHUNK_HEADER_LEN> encode_chunk_header(const ChunkHash& hash, std::uint64_t len);

// decode_chunk_header checks, in order: fewer than 41 bytes (Truncated, whatever they hold); a
// version byte other than 0 (UnsupportedVersion); a length above MAX_CHUNK_LEN (TooLarge). Only the
// first 41 bytes are looked at.
[[nodiscard]] std::expected<ChunkHeader, WireError> decode_chunk_header(std::span<const std::uint8_t> bytes);

}  // namespace kelvo
