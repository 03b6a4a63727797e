#include "core/client/chunk_tasks.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <list>
#include <optional>

#include "core/client/semaphore.h"

namespace kelvo {
namespace {

std::string describe(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// holding runs `task` with the transfer's permit and the connection's slot held until it ends.
asio::awaitable<ClientResult<void>> holding(AsyncSemaphore::Permit permit, AsyncSemaphore::Permit slot,
                                            asio::awaitable<ClientResult<void>> task) {
  (void)permit;
  (void)slot;
  co_return co_await std::move(task);
}

// ChunkTasks holds the running tasks of one transfer and the failure kept so far.
class ChunkTasks {
 public:
  ChunkTasks(const asio::any_io_executor& executor, std::size_t capacity, KeepFailure keep, std::string name)
      : executor_(executor), keep_(keep), name_(std::move(name)), done_(executor, capacity) {}

  // start runs `task` as the task of chunk `index`.
  void start(std::size_t index, asio::awaitable<ClientResult<void>> task) {
    Running& running = running_tasks_.emplace_back(index);
    ++running_;
    auto record = [this, index](std::exception_ptr fault, ClientResult<void> result) {
      if (fault) result = std::unexpected(ClientError::protocol(name_ + ": " + describe(fault)));
      if (!done_.try_send(asio::error_code{}, index, std::move(result))) std::terminate();  // capacity covers all
    };
    asio::co_spawn(executor_, std::move(task), asio::bind_cancellation_slot(running.signal.slot(), record));
  }

  // take_finished records the outcomes that arrived, without waiting.
  void take_finished() {
    while (done_.try_receive(
        [this](asio::error_code, std::size_t index, ClientResult<void> r) { settle(index, std::move(r)); })) {
    }
  }

  // finish waits until no task runs; the tasks a failure makes pointless are cancelled first. If
  // the awaiting coroutine is cancelled, the transfer is abandoned and finish still waits.
  asio::awaitable<void> finish() {
    while (running_ > 0) {
      if (failure_) cancel_after(keep_ == KeepFailure::First ? 0 : failure_->index);
      auto [ec, index, result] = co_await done_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        abandon();
        co_await asio::this_coro::reset_cancellation_state();
        continue;
      }
      settle(index, std::move(result));
    }
  }

  // abandon stops the transfer: every task is cancelled and it fails with "{name}: cancelled".
  void abandon() {
    if (!failure_) failure_ = Failure{0, ClientError::protocol(name_ + ": cancelled")};
    abandoned_ = true;
  }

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

  void settle(std::size_t index, ClientResult<void> result) {
    --running_;
    if (result) return;
    // Once abandoned, the tasks fail because they were cancelled: that is no news.
    const bool kept = !failure_ || (keep_ == KeepFailure::Lowest && !abandoned_ && index < failure_->index);
    if (kept) failure_ = Failure{index, std::move(result.error())};
  }

  void cancel_after(std::size_t index) {
    for (Running& task : running_tasks_) {
      const bool pointless = keep_ == KeepFailure::First || abandoned_ || task.index > index;
      if (!pointless || task.cancelled) continue;
      task.cancelled = true;
      task.signal.emit(asio::cancellation_type::terminal);
    }
  }

  asio::any_io_executor executor_;
  KeepFailure keep_;
  std::string name_;
  asio::experimental::channel<void(asio::error_code, std::size_t, ClientResult<void>)> done_;
  std::list<Running> running_tasks_;  // stable addresses for the bound slots
  std::size_t running_ = 0;
  std::optional<Failure> failure_;
  bool abandoned_ = false;
};

}  // namespace

asio::awaitable<ClientResult<void>> run_chunk_tasks(KelvoClient& client, std::size_t count, KeepFailure keep,
                                                    std::string name, ChunkTask task) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a cancelled wait is an error value, not an exception
  auto executor = co_await asio::this_coro::executor;
  AsyncSemaphore window(executor, std::min(client.parallelism(), MAX_CHUNK_TASKS));
  ChunkTasks tasks(executor, count, keep, name);
  for (std::size_t i = 0; i < count; ++i) {
    auto permit = co_await window.acquire();
    std::optional<AsyncSemaphore::Permit> slot;
    if (permit) {
      auto acquired = co_await client.chunk_slot();  // its own statement: see the g++ 12 note in runtime.h
      if (acquired) slot.emplace(std::move(*acquired));
    }
    // A wait that completed just as the transfer was abandoned still gives its permit: the
    // cancellation is read from the coroutine's state, not only from the waits it ended.
    const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (!slot || cancelled) tasks.abandon();
    tasks.take_finished();
    if (tasks.failed()) break;
    tasks.start(i, holding(std::move(*permit), std::move(*slot), task(i)));
  }
  co_await tasks.finish();
  if (tasks.failed()) co_return std::unexpected(tasks.failure());
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(ClientError::protocol(name + ": cancelled"));
  co_return ClientResult<void>{};
}

}  // namespace kelvo
