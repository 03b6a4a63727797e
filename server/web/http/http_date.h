// HTTP dates (IMF-fixdate, RFC 9110 §5.6.7) and the ISO 8601 times S3 listings carry.
//
//   http_date(0);        // "Thu, 01 Jan 1970 00:00:00 GMT"
//   iso8601_time(0);     // "1970-01-01T00:00:00.000Z"
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::server::web {

// http_date formats seconds since 1970 (UTC). Times before 1970 or after 9999 are clamped.
std::string http_date(std::int64_t seconds);

// iso8601_time formats seconds since 1970 with milliseconds, as S3 does. Clamped likewise.
std::string iso8601_time(std::int64_t seconds);

}  // namespace kelvo::server::web
