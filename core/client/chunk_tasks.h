// ChunkTasks: the chunk tasks of one transfer, run at once, with one failure kept.
//
// Each task carries its chunk's place in the transfer (its index). Outcomes arrive in completion
// order; which failure the transfer reports depends on its kind:
//   - an upload keeps the first failure to happen and cancels every other task;
//   - a download keeps the failure of the lowest index, the one a fetch of one chunk after
//     another would have met first: the tasks after a failed one are cancelled, those before it
//     run to their end, since one of them may still fail and then be the one reported.
// A task that ends in a fault (an exception) fails with Protocol("{name}: {what}").
//
//   ChunkTasks tasks(executor, count, ChunkTasks::Keep::Lowest, "download task");
//   for (...) { ...; tasks.take_finished(); if (tasks.failed()) break; tasks.start(i, fetch(i)); }
//   co_await tasks.finish();
//   if (tasks.failed()) co_return std::unexpected(tasks.failure());
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/channel.hpp>

#include <cstddef>
#include <list>
#include <optional>
#include <string>

#include "core/client/client_error.h"

namespace kelvo {

class ChunkTasks {
 public:
  enum class Keep { First, Lowest };

  // ChunkTasks can run up to `capacity` tasks over its life; `name` starts the texts of faults
  // and of abandonment ("upload task: cancelled").
  ChunkTasks(const asio::any_io_executor& executor, std::size_t capacity, Keep keep, std::string name);

  // start runs `task` as the task of chunk `index`.
  void start(std::size_t index, asio::awaitable<ClientResult<void>> task);

  // take_finished records the outcomes that arrived, without waiting.
  void take_finished();

  // finish waits until no task runs; the tasks a failure makes pointless are cancelled first. If
  // the awaiting coroutine is cancelled, the transfer is abandoned and finish still waits.
  asio::awaitable<void> finish();

  // abandon stops the transfer: every task is cancelled and it fails with "{name}: cancelled".
  void abandon();

  bool failed() const { return failure_.has_value(); }
  const ClientError& failure() const { return failure_->error; }

 private:
  struct Running {
    explicit Running(std::size_t i) : index(i) {}
    std::size_t index;
    asio::cancellation_signal signal;
    bool cancelled = false;
  };
  struct Failure {
    std::size_t index;
    ClientError error;
  };

  void record(std::size_t index, ClientResult<void> result);
  void settle(std::size_t index, ClientResult<void> result);
  void cancel_after(std::size_t index);

  asio::any_io_executor executor_;
  Keep keep_;
  std::string name_;
  asio::experimental::channel<void(asio::error_code, std::size_t, ClientResult<void>)> done_;
  std::list<Running> running_tasks_;  // stable addresses for the bound slots
  std::size_t running_ = 0;
  std::optional<Failure> failure_;
  bool abandoned_ = false;
};

}  // namespace kelvo
