// SignInThrottle: how often password and recovery-photo sign-ins may fail before they have to
// wait, per client address and per e-mail address.
//
// Each key (a client address, an e-mail with its kind of credential) has a few free failures;
// after them, every further failure doubles the wait before the next attempt is heard, up to a
// ceiling, and a success clears the key. An e-mail's lock does not apply to a client address that
// has signed in to that e-mail before, so a stranger guessing someone's password cannot lock the
// owner out of their usual place; the stranger's own address is slowed down all the same.
// Token sign-ins cost nothing to check and are not throttled.
//
// Used on the io thread only (no locks). Memory is bounded: keys idle for longer than their
// longest wait are forgotten, and the tables hold at most MAX_KEYS keys each.
//
//   auto verdict = throttle.check(address, email, SignInThrottle::Credential::Password);
//   if (verdict.address_wait) refuse(429); else if (verdict.email_locked) refuse(401);
//   ... run the check ...
//   throttle.record(address, email, SignInThrottle::Credential::Password, succeeded);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kelvo::server {

// email_key is how an e-mail address is counted and named in the log: without case, as the
// accounts compare addresses.
std::string email_key(std::string_view email);

class SignInThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Seconds = std::chrono::seconds;

  enum class Credential { Password, Photo };

  // Backoff: `free_failures` failures cost nothing; the next waits `first_wait`, each further
  // one twice the previous wait, at most `longest_wait`.
  struct Backoff {
    unsigned free_failures;
    Seconds first_wait;
    Seconds longest_wait;
  };

  struct Limits {
    Backoff per_address{10, Seconds{1}, Seconds{15 * 60}};
    Backoff per_email{5, Seconds{1}, Seconds{15 * 60}};
    // A recovery photo matches within a tolerance, so it is easier to guess than a password.
    Backoff per_email_photo{3, Seconds{60}, Seconds{60 * 60}};
  };

  // MAX_KEYS bounds each table; past it the keys whose waits ended longest ago go first.
  static constexpr std::size_t MAX_KEYS = 100'000;

  struct Verdict {
    // address_wait is how long the client address must still wait, when it must.
    std::optional<Seconds> address_wait;
    // email_locked is true when the e-mail is locked for this kind of credential and address.
    bool email_locked = false;
    bool allowed() const { return !address_wait && !email_locked; }
  };

  SignInThrottle();
  explicit SignInThrottle(Limits limits, Clock clock = {});

  // check says whether an attempt from `address` for `email` may be heard now.
  Verdict check(std::string_view address, std::string_view email, Credential credential);

  // trusted is true for a client address where someone has signed in with a password or photo:
  // its attempts go ahead of strangers' (SignInQueue).
  bool trusted(std::string_view address) const { return trusted_.contains(std::string(address)); }

  // record counts the outcome of an attempt that was heard.
  void record(std::string_view address, std::string_view email, Credential credential, bool succeeded);

 private:
  using Time = std::chrono::steady_clock::time_point;

  struct Failures {
    unsigned count = 0;
    Time open_at{};  // no attempt is heard before this time
  };

  class Table {
   public:
    explicit Table(Backoff backoff) : backoff_(backoff) {}
    std::optional<Seconds> wait(const std::string& key, Time now) const;
    void fail(const std::string& key, Time now);
    void clear(const std::string& key) { entries_.erase(key); }

   private:
    void forget_old(Time now);
    Backoff backoff_;
    std::unordered_map<std::string, Failures> entries_;
  };

  Time now() const;

  Clock clock_;
  Table addresses_;
  Table emails_;
  Table photo_emails_;
  // known_ holds "<e-mail key> <address>" pairs that have signed in successfully.
  std::unordered_set<std::string> known_;
  std::unordered_set<std::string> trusted_;
};

}  // namespace kelvo::server
