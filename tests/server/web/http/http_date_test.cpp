/*
 * Checks http_date and iso8601_time, which format Unix seconds in UTC as an HTTP date and as ISO
 * 8601 with milliseconds.
 */
#include "server/web/http/http_date.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvo::server::web {
namespace {

// Times are clamped. Anything before the epoch prints as the epoch, and anything after the last
// second of year 9999 prints as that second, so the year stays four digits, as the 64-bit extremes
// show.
TEST(HttpDateTest, FormatsAndClampsTimes) {
  struct Case {
    std::int64_t seconds;
    std::string_view http;
    std::string_view iso;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00.000Z"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37.000Z"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00.000Z"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT", "2026-12-31T23:59:59.000Z"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59.000Z"},
      {-1, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::min(), "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00.000Z"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59.000Z"},
      {std::numeric_limits<std::int64_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_date(c.seconds), c.http) << c.seconds;
    EXPECT_EQ(iso8601_time(c.seconds), c.iso) << c.seconds;
  }
}

}  // namespace
}  // namespace kelvo::server::web
