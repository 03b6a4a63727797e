#include "core/content/chunk.h"

#include <gnutls/crypto.h>

#include <cstdlib>

namespace kelvo {

std::string ChunkHash::to_hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(SIZE * 2, '0');
  for (std::size_t i = 0; i < SIZE; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

ChunkHash hash_chunk(std::span<const std::uint8_t> bytes) {
  ChunkHash h;
  // gnutls_hash_fast hashes the caller's buffer in place, with the CPU's SHA instructions
  // where present. It fails only when SHA-256 is missing from the library, a broken install.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), h.bytes.data()) != 0) std::abort();
  return h;
}

bool verify_chunk(const ChunkHash& hash, std::span<const std::uint8_t> bytes) { return hash_chunk(bytes) == hash; }

std::string to_string(const ChunkHash& hash) { return hash.to_hex(); }

std::string debug_string(const ChunkHash& hash) { return "ChunkHash(" + hash.to_hex() + ")"; }

}  // namespace kelvo
