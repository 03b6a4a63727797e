#include "core/wire/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "tests/core/wire/hex.h"

// The largest single allocation made while the probe is armed. Replacing the global allocation
// functions lets the test see a reserve sized from a hostile count, even without a sanitizer.
namespace {
std::atomic<bool> probe_armed{false};
std::atomic<std::size_t> largest_allocation{0};

void* allocate(std::size_t n) noexcept {
  if (probe_armed.load(std::memory_order_relaxed) && n > largest_allocation.load(std::memory_order_relaxed)) {
    largest_allocation.store(n, std::memory_order_relaxed);
  }
  return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kelvo {
namespace {

using test::hex;

// FrameCase: frame bytes and either the message they hold or the error text they give.
struct FrameCase {
  const char* name;
  const char* bytes;
  std::variant<Message, std::string> expected;
};

TEST(Frame, Vectors) {
  const std::string malformed = "malformed frame body: ";
  const FrameCase cases[] = {
      {"no bytes", "", "empty frame"},
      {"version byte alone", "00", malformed + "Hit the end of buffer, expected more data"},
      {"version 1 before a valid body", "01 0B 03 61 2F 62", "unsupported protocol version 1"},
      {"version 255 alone", "FF", "unsupported protocol version 255"},
      {"Stat a/b", "00 0B 03 61 2F 62", msg::Stat{.key = "a/b"}},
      {"trailing bytes ignored", "00 0B 03 61 2F 62 FF 00 12", msg::Stat{.key = "a/b"}},
      {"class out of range", "00 06 04", malformed + "Deserialization failed: enum variant index out of range"},
      {"index 22", "00 16", malformed + "Deserialization failed: enum variant index out of range"},
      {"bad cursor tag", "00 0D 00 02", malformed + "Found an Option discriminant that wasn't 0 or 1"},
      {"bad UTF-8", "00 0B 02 C0 80", malformed + "Tried to parse invalid utf-8"},
      {"16-bit overflow", "00 0F 80 80 04 00",
       malformed + "Found a varint that didn't terminate. Is the usize too big for this platform?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_frame(hex(c.bytes));
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_string(got.error()), *text);
    } else {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_TRUE(*got == std::get<Message>(c.expected)) << debug_string(*got);
    }
  }
  EXPECT_EQ(encode_frame(msg::Stat{.key = "a/b"}), hex("00 0B 03 61 2F 62"));
}

// FramePrefixCase: a length and the four bytes that carry it.
struct FramePrefixCase {
  const char* name;
  std::uint32_t length;
  const char* bytes;
};

TEST(Frame, PrefixIsFourBytesLittleEndian) {
  const FramePrefixCase cases[] = {
      {"zero", 0, "00 00 00 00"},
      {"one byte", 0xFF, "FF 00 00 00"},
      {"carry into the second byte", 0x100, "00 01 00 00"},
      {"Stat a/b", 6, "06 00 00 00"},
      {"byte order", 0x12345678, "78 56 34 12"},
      {"MAX_FRAME_LEN", MAX_FRAME_LEN, "00 00 00 01"},
      {"one above MAX_FRAME_LEN", MAX_FRAME_LEN + 1, "01 00 00 01"},
      {"high byte alone", 0x80000000, "00 00 00 80"},
      {"largest", 0xFFFFFFFF, "FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.bytes);
    const FramePrefix prefix = encode_frame_prefix(c.length);
    EXPECT_EQ(std::vector<std::uint8_t>(prefix.begin(), prefix.end()), bytes);
    FramePrefix decoded{};
    std::copy(bytes.begin(), bytes.end(), decoded.begin());
    EXPECT_EQ(decode_frame_prefix(decoded), c.length);
  }
}

// Ten bytes that declare a gigantic string, byte string or list fail as "end of buffer" without
// allocating anything near the declared size.
TEST(Frame, HugeDeclaredSizesAllocateNothing) {
  const char* frames[] = {
      "00 0B FF FF FF FF FF FF FF 7F",  // Stat key of 2^56 - 1 bytes
      "00 00 00 00 00 FF FF FF FF 7F",  // Hello auth of 2^35 - 1 bytes
      "00 00 00 FF FF FF FF FF FF 7F",  // Hello with 2^49 - 1 capabilities
      "00 03 FF FF FF FF FF FF FF 7F",  // Want of 2^56 - 1 hashes
      "00 03 01 00 00 00 00 00 00 00",  // Want of one hash with 7 bytes left
      "00 0E FF FF FF FF FF FF FF 7F",  // ListOk of 2^56 - 1 keys
      "00 0E 00 01 FF FF FF FF FF 7F",  // ListOk cursor of 2^35 - 1 bytes
      "00 02 00 00 00 00 00 00 FF 7F",  // Manifest of 16383 chunks
  };
  for (const char* bytes : frames) {
    SCOPED_TRACE(bytes);
    const auto frame = hex(bytes);
    ASSERT_EQ(frame.size(), 10u);
    largest_allocation = 0;
    probe_armed = true;
    const auto got = decode_frame(frame);
    probe_armed = false;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(to_string(got.error()), "malformed frame body: Hit the end of buffer, expected more data");
    EXPECT_LT(largest_allocation.load(), 1024u);
  }
}

}  // namespace
}  // namespace kelvo
