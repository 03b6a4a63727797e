/*
 * Checks that RateLimiter keeps a separate allowance per address and refills it evenly across the
 * minute: with 3 per minute one event returns every 20 s, so after all three are spent nothing
 * passes at 19 s, one passes at 21 s, and ten idle minutes give back three.
 */
#include "server/web/rate_limiter.h"

#include <gtest/gtest.h>

namespace kelvo::server::web {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, EachAddressGetsItsMinuteRefilledEvenly) {
  RateLimiter limiter(3);
  const auto t0 = RateLimiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1", t0));
  EXPECT_FALSE(limiter.allow("10.0.0.1", t0));
  EXPECT_TRUE(limiter.allow("10.0.0.2", t0)) << "another address has its own";
  EXPECT_FALSE(limiter.allow("10.0.0.1", t0 + 19s)) << "one event comes back every 20 s";
  EXPECT_TRUE(limiter.allow("10.0.0.1", t0 + 21s));
  EXPECT_FALSE(limiter.allow("10.0.0.1", t0 + 22s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1", t0 + 10min));
}

}  // namespace
}  // namespace kelvo::server::web
