/*
 * Tests BodyReader and BodyWriter against hex vectors. Integers are varints of seven bits per
 * byte, where the high bit means another byte follows. Each width caps both its byte count and the
 * bits its last byte may carry, and i64 is zigzag-mapped, so 0, -1, 1 and -2 become 00, 01, 02 and
 * 03. Each integer case goes through read_integer, and a canonical success must consume all input
 * and come back byte for byte from write_integer. The other tests fix strict UTF-8 strings, the
 * option tag and enum index reads, and that declared lengths are compared with the remaining
 * input.
 */
#include "core/wire/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tests/core/wire/hex.h"

namespace kelvo {
namespace {

using test::hex;

enum class Width { U16, U32, U64, I64 };

// IntegerCase: bytes read as an integer of `width`; `expected` holds the value (an i64 as its
// two's-complement bits) or the error. A canonical case must also be what the writer produces.
struct IntegerCase {
  const char* name;
  Width width;
  const char* bytes;
  Decoded<std::uint64_t> expected;
  // False for padded varints the reader accepts but the writer never produces, such as 80 80 00
  // for zero; those cases skip the round trip.
  bool canonical = true;
};

constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
const auto END = std::unexpected(DecodeError::EndOfInput);
const auto BAD = std::unexpected(DecodeError::BadVarint);

// An i64 expectation is kept as its two's-complement bits so one uint64 field serves every width;
// write_integer's cast turns the bits back into the signed value.
std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Worked example: 300 is 0x12C, so its low seven bits 0x2C with the continuation bit give AC, and
// 300 >> 7 = 2 gives 02. Nine bytes carry 63 bits, so a u64's tenth byte may hold only 01.
// Likewise a u32's fifth byte holds four bits (at most 0F) and a u16's third byte holds two bits
// (at most 03).
const IntegerCase INTEGER_CASES[] = {
    {"zero", Width::U64, "00", 0},
    {"127 is one byte", Width::U64, "7F", 127},
    {"128 takes two", Width::U64, "80 01", 128},
    {"300", Width::U64, "AC 02", 300},
    {"16383 is two bytes", Width::U64, "FF 7F", 16383},
    {"16384 takes three", Width::U64, "80 80 01", 16384},
    {"u64 max in ten bytes", Width::U64, "FF FF FF FF FF FF FF FF FF 01", U64_MAX},
    {"u64 tenth byte above 01", Width::U64, "FF FF FF FF FF FF FF FF FF 02", BAD},
    {"u64 eleven bytes", Width::U64, "80 80 80 80 80 80 80 80 80 80 00", BAD},
    {"u64 padded form accepted", Width::U64, "80 80 00", 0, false},
    {"u64 ends inside varint", Width::U64, "80", END},
    {"u64 nothing at all", Width::U64, "", END},
    {"u32 max in five bytes", Width::U32, "FF FF FF FF 0F", 0xFFFFFFFF},
    {"u32 fifth byte above 0F", Width::U32, "FF FF FF FF 10", BAD},
    {"u32 six bytes", Width::U32, "80 80 80 80 80 00", BAD},
    {"u16 max in three bytes", Width::U16, "FF FF 03", 0xFFFF},
    {"u16 third byte above 03", Width::U16, "80 80 04", BAD},
    {"u16 padded zero", Width::U16, "80 00", 0, false},
    {"i64 0", Width::I64, "00", 0},
    {"i64 -1", Width::I64, "01", bits(-1)},
    {"i64 1", Width::I64, "02", 1},
    {"i64 -2", Width::I64, "03", bits(-2)},
    {"i64 max", Width::I64, "FE FF FF FF FF FF FF FF FF 01", bits(I64_MAX)},
    {"i64 min", Width::I64, "FF FF FF FF FF FF FF FF FF 01", bits(I64_MIN)},
};

Decoded<std::uint64_t> read_integer(Width width, BodyReader& r) {
  // Turns a narrower or signed Decoded into Decoded<uint64_t>, passing an error through unchanged.
  auto widen = [](auto v) -> Decoded<std::uint64_t> {
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint64_t>(*v);
  };
  switch (width) {
    case Width::U16:
      return widen(r.u16());
    case Width::U32:
      return widen(r.u32());
    case Width::U64:
      return r.u64();
    case Width::I64:
      return widen(r.i64());
  }
  // Each enumerator returns inside the switch; this line is reached only for a value outside
  // Width.
  return END;
}

void write_integer(Width width, std::uint64_t v, BodyWriter& w) {
  switch (width) {
    case Width::U16:
      return w.u16(static_cast<std::uint16_t>(v));
    case Width::U32:
      return w.u32(static_cast<std::uint32_t>(v));
    case Width::U64:
      return w.u64(v);
    case Width::I64:
      return w.i64(static_cast<std::int64_t>(v));
  }
}

TEST(Codec, IntegerVectors) {
  for (const auto& c : INTEGER_CASES) {
    SCOPED_TRACE(c.name);
    const auto input = hex(c.bytes);
    BodyReader r(input);
    // The value or the error must match; only a canonical success then has to leave no byte unread
    // and re-encode to the same bytes.
    EXPECT_EQ(read_integer(c.width, r), c.expected);
    if (c.expected && c.canonical) {
      EXPECT_EQ(r.remaining(), 0u);
      std::vector<std::uint8_t> out;
      BodyWriter w(out);
      write_integer(c.width, *c.expected, w);
      EXPECT_EQ(out, input);
    }
  }
}

// Strings must be UTF-8 exactly as strict readers define it; the length is checked first.
TEST(Codec, StringValidation) {
  struct Case {
    const char* name;
    const char* bytes;  // length prefix included
    Decoded<std::string> expected;
  };
  const auto BAD_UTF8 = std::unexpected(DecodeError::BadUtf8);
  // The leading bytes are the length varint. A length of 05 with two bytes left gives EndOfInput
  // before the FF bytes are checked, and nine FF bytes then 7F overflow a u64 varint, so that case
  // gives BadVarint.
  const Case cases[] = {
      {"empty", "00", ""},
      {"ascii", "03 61 2F 62", "a/b"},
      {"two, three and four byte forms", "09 C3 A8 E6 97 A5 F0 9F 98 80", "\xC3\xA8\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"last code point U+10FFFF", "04 F4 8F BF BF", "\xF4\x8F\xBF\xBF"},
      {"just below and above the surrogates", "06 ED 9F BF EE 80 80", "\xED\x9F\xBF\xEE\x80\x80"},
      {"NUL is a character", "01 00", std::string(1, '\0')},
      {"overlong two-byte slash", "02 C0 AF", BAD_UTF8},
      {"overlong three-byte", "03 E0 80 AF", BAD_UTF8},
      {"overlong four-byte", "04 F0 80 80 AF", BAD_UTF8},
      {"surrogate U+D800", "03 ED A0 80", BAD_UTF8},
      {"above U+10FFFF", "04 F4 90 80 80", BAD_UTF8},
      {"F5 lead byte", "04 F5 80 80 80", BAD_UTF8},
      {"lone continuation", "01 80", BAD_UTF8},
      {"sequence cut short", "02 E2 82", BAD_UTF8},
      {"bad byte after long ascii run", "0A 61 61 61 61 61 61 61 61 61 FF", BAD_UTF8},
      {"length past the end beats bad bytes", "05 FF FF", END},
      {"length varint too long", "FF FF FF FF FF FF FF FF FF 7F", BAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = hex(c.bytes);
    BodyReader r(input);
    EXPECT_EQ(r.string(), c.expected);
  }
}

TEST(Codec, OptionalTagAndEnumIndex) {
  // 00 and 01 are the two option tags and 02 is neither; enum_index(4) accepts 03 but not 04. The
  // final u8 hitting the end shows that each failed read still consumed its byte.
  const auto input = hex("00 01 02 03 04");
  BodyReader r(input);
  EXPECT_EQ(r.presence(), false);
  EXPECT_EQ(r.presence(), true);
  EXPECT_EQ(r.presence(), std::unexpected(DecodeError::BadOptionTag));
  EXPECT_EQ(r.enum_index(4), 3u);
  EXPECT_EQ(r.enum_index(4), std::unexpected(DecodeError::BadVariant));
  EXPECT_EQ(r.u8(), END);
}

// A declared length is compared with what is left before anything is allocated for it.
TEST(Codec, DeclaredSizesMustFitTheInput) {
  const auto input = hex("03 AA BB CC 40 11");
  BodyReader r(input);
  EXPECT_EQ(r.list_count(1, 1), 3u);  // three one-byte elements fit in the five bytes left
  BodyReader hashes(input);
  EXPECT_EQ(hashes.list_count(ChunkHash::SIZE, ChunkHash::SIZE), END);  // three hashes would need 96

  // The ten-byte varint of u64 max followed by one byte: both a byte-string length and a list
  // count this large must fail as end of input.
  const auto huge = hex("FF FF FF FF FF FF FF FF FF 01 00");
  EXPECT_EQ(BodyReader(huge).bytes(), std::unexpected(DecodeError::EndOfInput));
  EXPECT_EQ(BodyReader(huge).list_count(1, 1), END);

  const auto hash = hex("AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB");
  EXPECT_EQ(BodyReader(hash).hash(), END);  // 31 bytes
}

}  // namespace
}  // namespace kelvo
