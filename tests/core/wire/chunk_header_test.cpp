/*
 * Checks the chunk header codec against fixed bytes: 41 of them, made of a version byte, a 32-byte
 * hash and an eight-byte little-endian length. Each decode case expects either a length, always
 * paired with the hash 01..20, or the exact error text. Together the cases fix the order of
 * checks: fewer than 41 bytes is reported as truncated before the version is read, and an
 * unsupported version before an over-limit length. Encoding the 4 MiB header must give the very
 * bytes the decoder accepts.
 */
#include "core/wire/chunk_header.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tests/core/wire/hex.h"

namespace kelvo {
namespace {

using test::hex;

// The same bytes hash_1_to_32 builds, so every vector shares one expected hash.
const std::string HASH_HEX =
    "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20";

ChunkHash hash_1_to_32() {
  ChunkHash h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return h;
}

// header: a version byte, the hash 01..20, then the given length bytes (and anything after).
std::vector<std::uint8_t> header(const std::string& version, const std::string& len_and_rest) {
  return hex(version + " " + HASH_HEX + " " + len_and_rest);
}

TEST(ChunkHeader, Vectors) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::variant<std::uint64_t, std::string> expected;  // the decoded length, or the error text
  } cases[] = {
      {"4 MiB, little-endian", header("00", "00 00 40 00 00 00 00 00"), std::uint64_t{4194304}},
      {"empty chunk", header("00", "00 00 00 00 00 00 00 00"), std::uint64_t{0}},
      {"bytes after the header are not looked at", header("00", "01 00 00 00 00 00 00 00 FF FF"), std::uint64_t{1}},
      {"one past 4 MiB", header("00", "01 00 40 00 00 00 00 00"), "declared length 4194305 exceeds limit"},
      {"u64 max", header("00", "FF FF FF FF FF FF FF FF"), "declared length 18446744073709551615 exceeds limit"},
      {"version before length", header("02", "01 00 40 00 00 00 00 00"), "unsupported protocol version 2"},
      {"version 2, small length", header("02", "05 00 00 00 00 00 00 00"), "unsupported protocol version 2"},
      {"40 bytes, bad version", header("07", "01 00 40 00 00 00 00"), "truncated header"},
      {"40 bytes, good version", header("00", "00 00 00 00 00 00 00"), "truncated header"},
      {"nothing", {}, "truncated header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_chunk_header(c.bytes);
    // A string expectation means decoding must fail with exactly that text; a number means it must
    // succeed with that length.
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_string(got.error()), *text);
    } else {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_EQ(*got, (ChunkHeader{hash_1_to_32(), std::get<std::uint64_t>(c.expected)}));
    }
  }
}

TEST(ChunkHeader, EncodesVersionHashAndLittleEndianLength) {
  const auto bytes = encode_chunk_header(hash_1_to_32(), 4194304);
  // 4194304 is 0x400000, so its little-endian length bytes are 00 00 40 00 00 00 00 00.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), header("00", "00 00 40 00 00 00 00 00"));
}

}  // namespace
}  // namespace kelvo
