#include "desktop/state/refresh_rounds.h"

#include <algorithm>

namespace kelvo {

RefreshRounds::Turn RefreshRounds::ask() {
  wanted_ = started_ + 1;
  const bool starts = !running_;
  running_ = true;
  return Turn{wanted_, starts};
}

bool RefreshRounds::begin() {
  if (finished_ >= wanted_) {
    running_ = false;
    return false;
  }
  ++started_;
  return true;
}

void RefreshRounds::end() {
  finished_ = started_;
  // Take the covered waiters out first: a resumed requester may ask again at once.
  std::vector<std::coroutine_handle<>> ready;
  auto covered = [this](const auto& waiter) { return waiter.first <= finished_; };
  for (const auto& waiter : waiting_) {
    if (covered(waiter)) ready.push_back(waiter.second);
  }
  std::erase_if(waiting_, covered);
  for (std::coroutine_handle<> waiting : ready) waiting.resume();
}

}  // namespace kelvo
