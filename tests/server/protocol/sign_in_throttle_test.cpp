// SignInThrottle: free failures, doubling waits, what a success clears, and an owner who keeps
// signing in from a known place while a stranger guesses their password.
#include "server/protocol/sign_in_throttle.h"

#include <gtest/gtest.h>

namespace kelvo::server {
namespace {

using std::chrono::seconds;
using Kind = SignInThrottle::Credential;

class SignInThrottleTest : public ::testing::Test {
 protected:
  SignInThrottleTest() : throttle_(SignInThrottle::Limits{}, [this] { return now_; }) {}

  void fail(const char* address, const char* email, int times, Kind kind = Kind::Password) {
    for (int i = 0; i < times; ++i) throttle_.record(address, email, kind, false);
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  SignInThrottle throttle_;
};

TEST_F(SignInThrottleTest, AnAddressWaitsLongerAfterEachFailureBeyondItsFreeOnes) {
  // Ten free failures per address; the 11th waits 1 s, then 2 s, 4 s...
  fail("192.0.2.1", "a@example.org", 10);
  EXPECT_FALSE(throttle_.check("192.0.2.1", "z@example.org", Kind::Password).address_wait);
  const seconds expected[] = {seconds(1), seconds(2), seconds(4), seconds(8)};
  for (seconds wait : expected) {
    fail("192.0.2.1", "z@example.org", 1);
    EXPECT_EQ(throttle_.check("192.0.2.1", "z@example.org", Kind::Password).address_wait, wait);
    now_ += wait;
    EXPECT_FALSE(throttle_.check("192.0.2.1", "z@example.org", Kind::Password).address_wait);
  }
  // Another address is not slowed down by it.
  EXPECT_FALSE(throttle_.check("192.0.2.2", "y@example.org", Kind::Password).address_wait);
}

TEST_F(SignInThrottleTest, WaitsStopGrowingAndAQuietKeyStartsAfresh) {
  fail("192.0.2.1", "a@example.org", 40);
  EXPECT_EQ(throttle_.check("192.0.2.1", "b@example.org", Kind::Password).address_wait, seconds(15 * 60));
  now_ += seconds(15 * 60) + seconds(15 * 60) + seconds(1);
  fail("192.0.2.1", "b@example.org", 1);
  EXPECT_FALSE(throttle_.check("192.0.2.1", "c@example.org", Kind::Password).address_wait);
}

TEST_F(SignInThrottleTest, AnEmailLocksForStrangersButNotForItsOwnersKnownAddress) {
  throttle_.record("192.0.2.10", "Ada@Example.org", Kind::Password, true);  // the owner, at home
  // A stranger from many addresses: five free failures for the e-mail, then it locks.
  for (int i = 0; i < 6; ++i) fail(("198.51.100." + std::to_string(i)).c_str(), "ada@example.org", 1);
  struct Case {
    const char* who;
    const char* address;
    bool locked;
  };
  const Case cases[] = {
      {"a new address", "203.0.113.7", true},
      {"the stranger's", "198.51.100.1", true},
      {"the owner's known address", "192.0.2.10", false},
  };
  for (const Case& c : cases) {
    auto verdict = throttle_.check(c.address, "ADA@example.org", Kind::Password);
    EXPECT_EQ(verdict.email_locked, c.locked) << c.who;
  }
  // A success clears the e-mail's count for everyone.
  throttle_.record("192.0.2.10", "ada@example.org", Kind::Password, true);
  EXPECT_FALSE(throttle_.check("203.0.113.7", "ada@example.org", Kind::Password).email_locked);
}

TEST_F(SignInThrottleTest, RecoveryPhotosLockSoonerAndForLongerThanPasswords) {
  fail("198.51.100.1", "ada@example.org", 3, Kind::Photo);
  EXPECT_FALSE(throttle_.check("203.0.113.7", "ada@example.org", Kind::Photo).email_locked);
  fail("198.51.100.2", "ada@example.org", 1, Kind::Photo);
  EXPECT_TRUE(throttle_.check("203.0.113.7", "ada@example.org", Kind::Photo).email_locked);
  // Passwords keep their own count.
  EXPECT_FALSE(throttle_.check("203.0.113.7", "ada@example.org", Kind::Password).email_locked);
  now_ += seconds(59);
  EXPECT_TRUE(throttle_.check("203.0.113.7", "ada@example.org", Kind::Photo).email_locked);
  now_ += seconds(1);
  EXPECT_FALSE(throttle_.check("203.0.113.7", "ada@example.org", Kind::Photo).email_locked);
}

TEST_F(SignInThrottleTest, ManyAddressesStayWithinTheTablesBound) {
  for (std::size_t i = 0; i < SignInThrottle::MAX_KEYS + 1000; ++i) {
    throttle_.record("a" + std::to_string(i), "e" + std::to_string(i), Kind::Password, false);
    if (i % 1000 == 0) now_ += seconds(1);
  }
  // The latest keys are still counted.
  fail("latest", "latest@example.org", 11);
  EXPECT_EQ(throttle_.check("latest", "x", Kind::Password).address_wait, seconds(1));
}

}  // namespace
}  // namespace kelvo::server
