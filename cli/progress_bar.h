// ProgressBar: the progress of one command's transfers as one line on standard error, redrawn
// in place, when standard error is a terminal; silent otherwise, so scripts and pipes see only
// the results.
//
//   ProgressBar bar("3 files", total_bytes);
//   auto done = co_spawn(..., c->put_file(path, key, bar.part()), asio::use_future);
//   bar.wait(done);                          // redraws while the transfer runs
//   bar.finish();                            // the last drawing and its line end
//
// Parts only count (from any thread, as the transfers report); all drawing happens on the thread
// that waits, so the network thread never writes to the terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "core/connection/kelvo_connection.h"

namespace kelvo::cli {

class ProgressBar {
 public:
  // `total` is the bytes expected over all parts; 0 takes the totals the parts report.
  explicit ProgressBar(std::string label, std::uint64_t total = 0);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // part is the progress callback of one transfer. It holds the counters, not the bar.
  std::shared_ptr<TransferProgress> part();

  // wait blocks until `result` is ready, redrawing ten times a second meanwhile.
  template <typename T>
  void wait(const std::future<T>& result) {
    while (result.wait_for(REDRAW) != std::future_status::ready) draw();
  }

  // finish draws the final state and ends the line (once; the destructor calls it too).
  void finish();

  // enabled is true when the bar draws (standard error is a terminal).
  bool enabled() const { return enabled_; }

 private:
  static constexpr std::chrono::milliseconds REDRAW{100};
  struct Counters {
    std::atomic<std::int64_t> done{0}, total{0};
  };
  class Part;
  void draw();

  std::string label_;
  const bool enabled_;
  const std::uint64_t fixed_total_;
  std::shared_ptr<Counters> counters_;
  std::chrono::steady_clock::time_point started_;
  bool finished_ = false;
};

}  // namespace kelvo::cli
