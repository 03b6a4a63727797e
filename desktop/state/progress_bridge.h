// ProgressBridge: transfer progress from the core's threads to the main thread.
//
// The connection reports progress from whatever thread does the transfer work, inline and often.
// The bridge never runs `update` there: each report is queued to the main thread, where `update`
// runs with the values in the order the reports were made. Whoever builds the update decides what
// it holds; the Store's holds the Store weakly and a transfer's id, so a report that arrives after
// the Store or the record is gone changes nothing.
//
//   auto bridge = std::make_shared<ProgressBridge>([store = QPointer<Store>(this), id](quint64 done, quint64 total) {
//     if (store) store->setTransferProgress(id, done, total);
//   });
//   co_await call(connection, this, &KelvoConnection::put_file, path, key, bridge);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/connection/kelvo_connection.h"

namespace kelvo {

class ProgressBridge final : public TransferProgress {
 public:
  using Update = std::function<void(std::uint64_t done, std::uint64_t total)>;

  explicit ProgressBridge(Update update);

  // on_progress queues one call of the update to the main thread; safe from any thread.
  void on_progress(std::uint64_t done, std::uint64_t total) override;

 private:
  // update_ is shared with the queued calls, so it outlives the bridge until the last one ran.
  std::shared_ptr<const Update> update_;
};

}  // namespace kelvo
