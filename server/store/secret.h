// Secret: random secrets (session tokens, link ids, access keys, bucket names) and the digests
// under which the store keeps them, all from libsodium.
//
// A secret handed to a client is stored only as its SHA-256 digest, so a copy of the database
// does not open any session or link.
//
//   std::string token = random_hex(32);          // 256 random bits, 64 hex digits
//   auto digest = sha256(token_bytes);           // what the database keeps
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::server {

using Digest = std::array<std::uint8_t, 32>;

// init_secrets initialises libsodium; false when it cannot run (no usable random source).
bool init_secrets();

// random_hex returns `bytes` random bytes as 2 * bytes lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);

// random_text returns `length` characters drawn uniformly from `alphabet` (at most 256 characters).
std::string random_text(std::string_view alphabet, std::size_t length);

// sha256 is the SHA-256 digest of `bytes`.
Digest sha256(std::span<const std::uint8_t> bytes);
Digest sha256(std::string_view text);

// to_hex writes bytes as lower-case hexadecimal digits.
std::string to_hex(std::span<const std::uint8_t> bytes);

// from_hex reads an even number of hexadecimal digits (either case); nothing on any other input.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);

}  // namespace kelvo::server
