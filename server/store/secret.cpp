/*
 * Wraps libsodium for random secrets and SHA-256 digests, and converts between bytes and hex text.
 * init_secrets must succeed before the random functions are used, since sodium_init prepares the
 * random source.
 */
#include "server/store/secret.h"

#include <sodium.h>

namespace kelvo::server {

bool init_secrets() { return sodium_init() >= 0; }

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  std::string hex = to_hex(buffer);
  // Wipes the raw bytes once they are encoded, so the freed buffer holds no second copy of the
  // secret.
  sodium_memzero(buffer.data(), buffer.size());
  return hex;
}

std::string random_text(std::string_view alphabet, std::size_t length) {
  std::string text(length, '\0');
  // randombytes_uniform picks each index without modulo bias, so with a 10-character alphabet
  // every character has chance 1/10.
  for (char& c : text) c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  return text;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first: byte 0xA7 becomes "a7".
    hex.push_back(DIGITS[b >> 4]);
    hex.push_back(DIGITS[b & 0x0F]);
  }
  return hex;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Odd lengths fail at once, so the loop can always read hex[i + 1].
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

}  // namespace kelvo::server
