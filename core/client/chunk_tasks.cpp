#include "core/client/chunk_tasks.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <limits>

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

}  // namespace

ChunkTasks::ChunkTasks(const asio::any_io_executor& executor, std::size_t capacity, Keep keep, std::string name)
    : executor_(executor), keep_(keep), name_(std::move(name)), done_(executor, capacity) {}

void ChunkTasks::start(std::size_t index, asio::awaitable<ClientResult<void>> task) {
  Running& running = running_tasks_.emplace_back(index);
  ++running_;
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(
                     running.signal.slot(), [this, index](std::exception_ptr fault, ClientResult<void> result) {
                       if (fault) result = std::unexpected(ClientError::protocol(name_ + ": " + describe(fault)));
                       record(index, std::move(result));
                     }));
}

void ChunkTasks::take_finished() {
  while (done_.try_receive(
      [this](asio::error_code, std::size_t index, ClientResult<void> r) { settle(index, std::move(r)); })) {
  }
}

asio::awaitable<void> ChunkTasks::finish() {
  while (running_ > 0) {
    if (failure_) cancel_after(keep_ == Keep::First ? 0 : failure_->index);
    auto [ec, index, result] = co_await done_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      // The transfer itself was abandoned: stop the tasks, then keep waiting for them.
      abandon();
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    settle(index, std::move(result));
  }
}

void ChunkTasks::abandon() {
  if (!failure_) failure_ = Failure{0, ClientError::protocol(name_ + ": cancelled")};
  abandoned_ = true;
}

void ChunkTasks::record(std::size_t index, ClientResult<void> result) {
  if (!done_.try_send(asio::error_code{}, index, std::move(result))) std::terminate();  // capacity covers every task
}

void ChunkTasks::settle(std::size_t index, ClientResult<void> result) {
  --running_;
  if (result) return;
  // Once abandoned, the tasks fail because they were cancelled: that is no news.
  const bool kept = !failure_ || (keep_ == Keep::Lowest && !abandoned_ && index < failure_->index);
  if (kept) failure_ = Failure{index, std::move(result.error())};
}

void ChunkTasks::cancel_after(std::size_t index) {
  for (Running& task : running_tasks_) {
    const bool pointless = keep_ == Keep::First || abandoned_ || task.index > index;
    if (!pointless || task.cancelled) continue;
    task.cancelled = true;
    task.signal.emit(asio::cancellation_type::terminal);
  }
}

}  // namespace kelvo
