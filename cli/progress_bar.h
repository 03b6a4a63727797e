// ProgressBar: a transfer's progress on standard error, redrawn in place, when that is a
// terminal; silent otherwise.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "core/connection/kelvo_connection.h"

namespace kelvo::cli {

class ProgressBar : public TransferProgress {
 public:
  explicit ProgressBar(std::string label);
  ~ProgressBar() override;
  void on_progress(std::uint64_t done, std::uint64_t total) override;

 private:
  void draw(std::uint64_t done, std::uint64_t total);

  std::string label_;
  bool enabled_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point started_, drawn_;
  bool drew_ = false;
};

}  // namespace kelvo::cli
