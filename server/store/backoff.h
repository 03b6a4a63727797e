// Backoff: the waits between attempts of a request that failed for a passing reason.
//
// The n-th wait is drawn at random between half and all of min(first * 2^n, most): waits grow
// exponentially, and the jitter keeps many servers that failed together from retrying together.
// After `attempts` tries in all there is no next wait, so a request gives up in bounded time.
//
//   Backoff backoff(policy);
//   for (;;) { if (try_once()) break; auto wait = backoff.next(); if (!wait) fail(); sleep(*wait); }
#pragma once

#include <chrono>
#include <optional>
#include <random>

namespace kelvo::server {

struct BackoffPolicy {
  int attempts = 5;  // tries in all, the first included
  std::chrono::milliseconds first{200};
  std::chrono::milliseconds most{5000};
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy) : policy_(policy), random_(std::random_device{}()) {}

  // next is the wait before the next try, or nothing when the tries are used up.
  std::optional<std::chrono::milliseconds> next() {
    if (++tries_ >= policy_.attempts) return std::nullopt;
    const int doublings = std::min(tries_ - 1, 30);
    const auto full =
        std::min<std::chrono::milliseconds::rep>(policy_.first.count() << doublings, policy_.most.count());
    std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(full / 2, full);
    return std::chrono::milliseconds(draw(random_));
  }

 private:
  BackoffPolicy policy_;
  std::minstd_rand random_;
  int tries_ = 0;
};

}  // namespace kelvo::server
