/*
 * Counts failed sign-ins in three backoff tables: one keyed by client address, and two keyed by
 * lower-cased e-mail, for passwords and for photos. check reports the address wait and, unless
 * that e-mail and address pair has succeeded before, whether the e-mail is locked. record, called
 * after the attempt, either clears both keys and remembers the pair and the address, or adds a
 * failure to each. Times come from the injected clock when one is set.
 */
#include "server/protocol/sign_in_throttle.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kelvo::server {

SignInThrottle::SignInThrottle() : SignInThrottle(Limits{}) {}

SignInThrottle::SignInThrottle(Limits limits, Clock clock)
    : clock_(std::move(clock)),
      addresses_(limits.per_address),
      emails_(limits.per_email),
      photo_emails_(limits.per_email_photo) {}

// With no injected clock the monotonic steady clock is read, so wall-clock changes do not move any
// wait.
SignInThrottle::Time SignInThrottle::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

std::string email_key(std::string_view email) {
  std::string key(email);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

SignInThrottle::Verdict SignInThrottle::check(std::string_view address, std::string_view email, Credential credential) {
  const Time t = now();
  Verdict verdict;
  verdict.address_wait = addresses_.wait(std::string(address), t);
  const std::string key = email_key(email);
  // A pair that has signed in before skips the e-mail lock, but the address wait is still
  // reported.
  if (known_.contains(key + " " + std::string(address))) return verdict;
  const Table& table = credential == Credential::Photo ? photo_emails_ : emails_;
  verdict.email_locked = table.wait(key, t).has_value();
  return verdict;
}

void SignInThrottle::record(std::string_view address, std::string_view email, Credential credential, bool succeeded) {
  const Time t = now();
  const std::string key = email_key(email);
  Table& table = credential == Credential::Photo ? photo_emails_ : emails_;
  if (succeeded) {
    addresses_.clear(std::string(address));
    table.clear(key);
    // A full table of known places starts over: the owners then face the e-mail's lock again
    // only while someone is guessing their password at that very moment.
    if (known_.size() >= MAX_KEYS) known_.clear();
    known_.insert(key + " " + std::string(address));
    if (trusted_.size() >= MAX_KEYS) trusted_.clear();
    trusted_.insert(std::string(address));
    return;
  }
  addresses_.fail(std::string(address), t);
  table.fail(key, t);
}

std::optional<SignInThrottle::Seconds> SignInThrottle::Table::wait(const std::string& key, Time now) const {
  auto found = entries_.find(key);
  // A key never seen, or whose open_at has been reached, has no wait.
  if (found == entries_.end() || found->second.open_at <= now) return std::nullopt;
  // The remaining time is rounded up, so 1.2 s left is reported as 2 s and never as 0.
  return std::chrono::ceil<Seconds>(found->second.open_at - now);
}

void SignInThrottle::Table::fail(const std::string& key, Time now) {
  // Only a new key can grow a full table, so only then is room made.
  if (entries_.size() >= MAX_KEYS && !entries_.contains(key)) forget_old(now);
  Failures& failures = entries_[key];
  // A key quiet for longer than the longest wait starts afresh.
  if (failures.count > 0 && now - failures.open_at > backoff_.longest_wait) failures = {};
  ++failures.count;
  // Free failures set open_at to now, so the quiet-period test above measures from the latest
  // failure.
  if (failures.count <= backoff_.free_failures) {
    failures.open_at = now;
    return;
  }
  // With per_email defaults (5 free, 1 s, 900 s) the 6th failure waits 1 s, the 7th 2 s, the 15th
  // 512 s and the 16th the 900 s cap; 30 bounds the shift.
  const unsigned doublings = std::min(failures.count - backoff_.free_failures - 1, 30u);
  const Seconds wait = std::min<Seconds>(backoff_.first_wait * (std::int64_t{1} << doublings), backoff_.longest_wait);
  failures.open_at = now + wait;
}

void SignInThrottle::Table::forget_old(Time now) {
  // Keys quiet past their longest wait go first; if the table is still full, the median open_at
  // cut then removes at least half, and more when times tie.
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.open_at > backoff_.longest_wait; });
  if (entries_.size() < MAX_KEYS) return;
  // Still full: drop the half whose waits ended first.
  std::vector<Time> opens;
  opens.reserve(entries_.size());
  for (const auto& [key, failures] : entries_) opens.push_back(failures.open_at);
  auto middle = opens.begin() + static_cast<std::ptrdiff_t>(opens.size() / 2);
  std::nth_element(opens.begin(), middle, opens.end());
  const Time cut = *middle;
  std::erase_if(entries_, [cut](const auto& entry) { return entry.second.open_at <= cut; });
}

}  // namespace kelvo::server
