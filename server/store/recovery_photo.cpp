/*
 * Turns 64 hex digits into 32 bytes and compares hashes byte by byte, counting bits with popcount.
 */
#include "server/store/recovery_photo.h"

#include <algorithm>
#include <bit>

#include "server/store/secret.h"

namespace kelvo::server {

std::optional<PhotoBits> parse_photo_hash(std::string_view text) {
  // Anything but 64 characters is refused before decoding.
  if (text.size() != 64) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  PhotoBits bits{};
  std::copy(bytes->begin(), bytes->end(), bits.begin());
  return bits;
}

unsigned photo_distance(const PhotoBits& a, const PhotoBits& b) {
  unsigned distance = 0;
  // Every byte is visited with no early exit, so the work depends only on the array length.
  for (std::size_t i = 0; i < a.size(); ++i)
    distance += static_cast<unsigned>(std::popcount(static_cast<std::uint8_t>(a[i] ^ b[i])));
  return distance;
}

unsigned ones(const PhotoBits& bits) {
  unsigned n = 0;
  for (std::uint8_t b : bits) n += static_cast<unsigned>(std::popcount(b));
  return n;
}

}  // namespace kelvo::server
