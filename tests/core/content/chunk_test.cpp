/*
 * Tests chunk hashing: hash_chunk against fixed expected digests, including a million-byte input;
 * the 64-character lowercase hex form and its debug_string wrapper; and verify_chunk rejecting a
 * one-bit change in content or hash.
 */
#include "core/content/chunk.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kelvo {
namespace {

// Views the characters as bytes without copying, so the span is valid only while the viewed string
// is.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ChunkHash, MatchesStandardDigests) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_chunk(bytes_of(c.input)).to_hex(), c.hex) << c.input;
}

TEST(ChunkHash, MillionAs) {
  std::vector<std::uint8_t> a(1'000'000, 'a');
  EXPECT_EQ(to_string(hash_chunk(a)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ChunkHash, HexIsLowercaseZeroPadded) {
  ChunkHash h;
  h.bytes[0] = 0x0A;
  // Setting the first and last bytes checks both ends of the hex: 0x0A must print as "0a" with its
  // leading zero, not "a".
  h.bytes[31] = 0xFF;
  const std::string hex = h.to_hex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 2), "0a");
  EXPECT_EQ(hex.substr(62), "ff");
  EXPECT_EQ(debug_string(h), "ChunkHash(" + hex + ")");
}

TEST(ChunkHash, VerifyRejectsAnyDifference) {
  std::vector<std::uint8_t> content(1000, 7);
  const ChunkHash h = hash_chunk(content);
  EXPECT_TRUE(verify_chunk(h, content));

  auto flipped_content = content;
  flipped_content[500] ^= 0x01;
  EXPECT_FALSE(verify_chunk(h, flipped_content));

  ChunkHash flipped_hash = h;
  flipped_hash.bytes[31] ^= 0x80;
  EXPECT_FALSE(verify_chunk(flipped_hash, content));

  // A prefix one byte short must not match the hash of the full content.
  EXPECT_FALSE(verify_chunk(h, std::span(content).first(content.size() - 1)));
}

}  // namespace
}  // namespace kelvo
