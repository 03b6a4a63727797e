/*
 * Checks parse_range, which turns a Range header and a body size into a RangeRequest of kind
 * Whole, Partial or Unsatisfiable with inclusive first and last offsets. expect_range always
 * compares the kind, and compares the bounds and length() only for Partial. The three tables cover
 * served ranges, ranges past the body, and headers that fall back to the full body.
 */
#include "server/web/http/byte_range.h"

#include <gtest/gtest.h>

namespace kelvo::server::web {
namespace {

using Kind = RangeRequest::Kind;

// One table row, where first and last default to zero because only Partial rows are checked
// against them.
struct RangeCase {
  std::string_view header;
  std::uint64_t size;
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

void expect_range(const RangeCase& c) {
  const RangeRequest range = parse_range(c.header, c.size);
  EXPECT_EQ(range.kind, c.kind) << "'" << c.header << "' of " << c.size;
  // Bounds carry no meaning for Whole or Unsatisfiable, so they are not compared.
  if (c.kind != Kind::Partial) return;
  EXPECT_EQ(range.first, c.first) << c.header;
  EXPECT_EQ(range.last, c.last) << c.header;
  // length() counts both ends, so 500-999 gives 500 bytes.
  EXPECT_EQ(range.length(), c.last - c.first + 1) << c.header;
}

// A suffix range counts from the end, so bytes=-500 of 10000 gives 9500 through 9999. A last
// offset past the body, even the largest 64-bit value, is clipped to size minus one. Whitespace,
// unit case and empty list items are tolerated.
TEST(ByteRangeTest, OneRangeIsServedPartially) {
  const RangeCase cases[] = {
      {"bytes=0-499", 10000, Kind::Partial, 0, 499},
      {"bytes=500-999", 10000, Kind::Partial, 500, 999},
      {"bytes=9500-", 10000, Kind::Partial, 9500, 9999},
      {"bytes=-500", 10000, Kind::Partial, 9500, 9999},
      {"bytes=-20000", 10000, Kind::Partial, 0, 9999},
      {"bytes=9000-20000", 10000, Kind::Partial, 9000, 9999},
      {"bytes=0-0", 1, Kind::Partial, 0, 0},
      {"bytes=0-18446744073709551615", 10, Kind::Partial, 0, 9},
      {"  Bytes = 10 - 20 ", 100, Kind::Partial, 10, 20},
      {"bytes=5-9,", 100, Kind::Partial, 5, 9},
      {"bytes=, 5-9 , ", 100, Kind::Partial, 5, 9},
  };
  for (const RangeCase& c : cases) expect_range(c);
}

// A first offset at or past the size, a zero-length suffix, or any range on an empty body is
// Unsatisfiable.
TEST(ByteRangeTest, RangesOutsideTheBodyAreUnsatisfiable) {
  const RangeCase cases[] = {
      {"bytes=10000-", 10000, Kind::Unsatisfiable}, {"bytes=10000-10005", 10000, Kind::Unsatisfiable},
      {"bytes=-0", 10000, Kind::Unsatisfiable},     {"bytes=0-0", 0, Kind::Unsatisfiable},
      {"bytes=-5", 0, Kind::Unsatisfiable},         {"bytes=0-", 0, Kind::Unsatisfiable},
  };
  for (const RangeCase& c : cases) expect_range(c);
}

// More than one range is never served, even when only one lies inside the body. Reversed, signed,
// spaced or overflowing numbers also fall back to Whole.
TEST(ByteRangeTest, HeadersNotUnderstoodAskForTheWholeBody) {
  const RangeCase cases[] = {
      {"", 100, Kind::Whole},
      {"bytes", 100, Kind::Whole},
      {"bytes=", 100, Kind::Whole},
      {"bytes=,", 100, Kind::Whole},
      {"items=0-5", 100, Kind::Whole},
      {"bytes=0-1,5-6", 100, Kind::Whole},
      {"bytes=0-1,200-300", 100, Kind::Whole},
      {"bytes=5-4", 100, Kind::Whole},
      {"bytes=-", 100, Kind::Whole},
      {"bytes=a-5", 100, Kind::Whole},
      {"bytes=+1-5", 100, Kind::Whole},
      {"bytes=1-+5", 100, Kind::Whole},
      {"bytes=1 2-5", 100, Kind::Whole},
      {"bytes=--5", 100, Kind::Whole},
      {"bytes=0-99999999999999999999", 100, Kind::Whole},
      {"bytes=18446744073709551616-", 100, Kind::Whole},
      {"bytes=-18446744073709551616", 100, Kind::Whole},
      {"bytes==0-5", 100, Kind::Whole},
  };
  for (const RangeCase& c : cases) expect_range(c);
}

}  // namespace
}  // namespace kelvo::server::web
