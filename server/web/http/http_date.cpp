/*
 * Turns seconds since 1970 into the two text timestamps the web face sends. Both formatters go
 * through civil_time, which clamps the input and splits it into calendar fields with std::chrono.
 * They then print those fields with snprintf into a fixed 32-byte buffer.
 */
#include "server/web/http/http_date.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kelvo::server::web {
namespace {

// The last second of 9999-12-31, after which a four-digit year no longer holds the time.
constexpr std::int64_t kLatestSeconds = 253402300799;

struct CivilTime {
  int year;
  unsigned month;    // 1-12
  unsigned day;      // 1-31
  unsigned weekday;  // 0 = Sunday
  int hour;
  int minute;
  int second;
};

CivilTime civil_time(std::int64_t seconds) {
  using namespace std::chrono;
  // Clamping keeps the year within 1970..9999, so %04d prints exactly four digits and the text
  // fits the buffer; -5 prints as the epoch.
  const std::int64_t clamped = std::clamp<std::int64_t>(seconds, 0, kLatestSeconds);
  const sys_seconds time{std::chrono::seconds(clamped)};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  // day is the floor of time, so clock is the time since midnight: 90061 seconds gives day
  // 1970-01-02 and clock 01:01:01.
  const hh_mm_ss clock{time - day};
  return CivilTime{static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()),
                   weekday{day}.c_encoding(),
                   static_cast<int>(clock.hours().count()),
                   static_cast<int>(clock.minutes().count()),
                   static_cast<int>(clock.seconds().count())};
}

}  // namespace

std::string http_date(std::int64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime t = civil_time(seconds);
  char text[32];
  // month runs 1-12, so kMonths is indexed with month - 1.
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[t.weekday], t.day, kMonths[t.month - 1],
                t.year, t.hour, t.minute, t.second);
  return text;
}

std::string iso8601_time(std::int64_t seconds) {
  const CivilTime t = civil_time(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.000Z", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

}  // namespace kelvo::server::web
