// Recovery photo: the checks on a recovery-photo hash, 256 bits written as 64 hex digits.
//
// The client hashes an image the user keeps (a difference hash: one bit per pair of
// neighbouring pixels); a re-encoded copy of the same image may differ in a few bits, so a hash
// matches the registered one when the two differ in at most a tolerance of bits.
//
//   auto bits = parse_photo_hash(text);                 // nothing unless 64 hex digits
//   bool ok = photo_distance(*bits, *registered) <= 10;
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::server {

using PhotoBits = std::array<std::uint8_t, 32>;

// parse_photo_hash reads exactly 64 hexadecimal digits (either case).
std::optional<PhotoBits> parse_photo_hash(std::string_view text);

// photo_distance is the number of bits in which the two hashes differ (Hamming distance, 0-256);
// its time does not depend on the values.
unsigned photo_distance(const PhotoBits& a, const PhotoBits& b);

// ones counts the 1 bits of a hash.
unsigned ones(const PhotoBits& bits);

}  // namespace kelvo::server
