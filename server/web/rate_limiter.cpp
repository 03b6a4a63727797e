/*
 * Token-bucket limiting per key. allow refills the key's bucket for the time since its last event,
 * capped at per_minute, then spends one token; a sweep that runs at most once a minute drops
 * buckets that would already be full again. The single mutex guards both the table and the sweep
 * time.
 */
#include "server/web/rate_limiter.h"

#include <algorithm>

namespace kelvo::server::web {
namespace {

// The refill is linear in elapsed time. With per_minute 60, 0.5 tokens and 30 s elapsed, the
// result is 0.5 + 0.5 × 60 = 30.5, and it never exceeds 60.
double refilled(double tokens, RateLimiter::Clock::duration elapsed, unsigned per_minute) {
  const double minutes = std::chrono::duration<double>(elapsed).count() / 60.0;
  return std::min<double>(per_minute, tokens + minutes * per_minute);
}

}  // namespace

bool RateLimiter::allow(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - last_sweep_ > std::chrono::minutes(1)) forget_full(now);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(per_minute_), now});
  Bucket& bucket = it->second;
  if (!fresh) bucket.tokens = refilled(bucket.tokens, now - bucket.updated, per_minute_);
  bucket.updated = now;
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

void RateLimiter::forget_full(Clock::time_point now) {
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& entry) {
    return refilled(entry.second.tokens, now - entry.second.updated, per_minute_) >= per_minute_;
  });
}

}  // namespace kelvo::server::web
