// RateLimiter: at most `per_minute` events per key (a client address) in any minute, as a token
// bucket that refills evenly. Keys idle long enough to be full again are forgotten, so the table
// stays as small as the set of recently active clients. Thread-safe.
//
//   if (!limiter.allow(request.client)) return too_many_requests();
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelvo::server::web {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(unsigned per_minute) : per_minute_(per_minute) {}

  // allow takes one event for `key` at `now`; false when the key has used up its minute.
  bool allow(const std::string& key, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };
  void forget_full(Clock::time_point now);

  unsigned per_minute_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point last_sweep_{};
};

}  // namespace kelvo::server::web
