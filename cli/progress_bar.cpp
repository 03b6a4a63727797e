#include "cli/progress_bar.h"

#include <unistd.h>

#include <cstdio>

namespace kelvo::cli {

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)), enabled_(::isatty(STDERR_FILENO)), started_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
  if (drew_) std::fputs("\n", stderr);
}

void ProgressBar::on_progress(std::uint64_t done, std::uint64_t total) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Redraw at most ten times a second, and always at the end.
  if (drew_ && done < total && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  draw(done, total);
}

void ProgressBar::draw(std::uint64_t done, std::uint64_t total) {
  constexpr int width = 30;
  const double fraction = total ? double(done) / double(total) : 1.0;
  const int filled = static_cast<int>(fraction * width);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const double rate = seconds > 0 ? double(done) / seconds / 1e6 : 0;
  std::fprintf(stderr, "\r%-30.30s [%-*s] %3d%% %8.1f MB/s", label_.c_str(), width, std::string(filled, '#').c_str(),
               static_cast<int>(fraction * 100), rate);
  std::fflush(stderr);
  drew_ = true;
}

}  // namespace kelvo::cli
