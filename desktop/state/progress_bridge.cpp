/*
 * Queues each progress report to the main thread, capturing the shared update and both counts by
 * value.
 */
#include "desktop/state/progress_bridge.h"

#include "desktop/state/core_bridge.h"

namespace kelvo {

ProgressBridge::ProgressBridge(Update update) : update_(std::make_shared<const Update>(std::move(update))) {}

void ProgressBridge::on_progress(std::uint64_t done, std::uint64_t total) {
  postToMain([update = update_, done, total] { (*update)(done, total); });
}

}  // namespace kelvo
