/*
 * Draws the sum of several transfers' progress as one line on standard error. Each Part remembers
 * its last reported done and total and adds only the change to the Counters it shares with the
 * bar, so reports from any thread add up correctly. draw reads those counters and prefers the
 * fixed total when one was given; finish draws one last time and ends the line.
 */
#include "cli/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kelvo::cli {

// Part turns one transfer's (done, total) reports into changes of the shared counters, so the bar
// shows the sum over all transfers however their reports interleave.
class ProgressBar::Part : public TransferProgress {
 public:
  explicit Part(std::shared_ptr<Counters> counters) : counters_(std::move(counters)) {}
  void on_progress(std::uint64_t done, std::uint64_t total) override {
    // exchange returns the previous report, so a report lower than the last one subtracts: reports
    // of 40 then 10 add 40, then -30.
    const auto done_before = done_.exchange(static_cast<std::int64_t>(done));
    const auto total_before = total_.exchange(static_cast<std::int64_t>(total));
    counters_->done += static_cast<std::int64_t>(done) - done_before;
    counters_->total += static_cast<std::int64_t>(total) - total_before;
  }

 private:
  std::shared_ptr<Counters> counters_;
  std::atomic<std::int64_t> done_{0}, total_{0};
};

ProgressBar::ProgressBar(std::string label, std::uint64_t total)
    : label_(std::move(label)),
      enabled_(::isatty(STDERR_FILENO) == 1),
      fixed_total_(total),
      counters_(std::make_shared<Counters>()),
      started_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { finish(); }

std::shared_ptr<TransferProgress> ProgressBar::part() { return std::make_shared<Part>(counters_); }

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  if (!enabled_) return;
  draw();
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void ProgressBar::draw() {
  if (!enabled_) return;
  constexpr int width = 30;
  // Clamped at 0: when one part's reports race, a negative change can be added before the positive
  // one it follows.
  const auto done = static_cast<std::uint64_t>(std::max<std::int64_t>(counters_->done, 0));
  const auto total =
      fixed_total_ ? fixed_total_ : static_cast<std::uint64_t>(std::max<std::int64_t>(counters_->total, 0));
  // A total of 0 leaves the bar empty, and a done past the total shows 100%. For example, 150 of
  // 600 bytes gives 0.25, which is 7 of 30 cells and 25%.
  const double fraction = total ? std::min(1.0, double(done) / double(total)) : 0.0;
  const int filled = static_cast<int>(fraction * width);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const double rate = seconds > 0 ? double(done) / seconds / 1e6 : 0;
  std::fprintf(stderr, "\r%-30.30s [%-*s] %3d%% %8.1f MB/s", label_.c_str(), width, std::string(filled, '#').c_str(),
               static_cast<int>(fraction * 100), rate);
  std::fflush(stderr);
}

}  // namespace kelvo::cli
