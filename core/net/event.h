// Event: a wake-up point for coroutines on the io thread (the transport's condition variable).
//
// A waiter checks its condition, and if it does not hold, awaits wait(); whoever changes the
// state calls notify(), which resumes every current waiter later, from the io_context's queue,
// never inside the notifier. Being single-threaded, no wake-up is lost between the check and
// the wait.
//
//   while (buffer.empty() && !finished) co_await readable.wait();
//   ...
//   buffer.append(data); readable.notify();        // e.g. from an ngtcp2 callback
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvo::net::detail {

class Event {
 public:
  explicit Event(const asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  // wait suspends until the next notify(). It returns false when the waiting coroutine was
  // cancelled instead, so that a caller who gave up is not kept waiting: also at once, without
  // suspending, when the cancellation came while the coroutine was between two waits (it would
  // otherwise be lost). Every caller must stop waiting when it gets false.
  asio::awaitable<bool> wait() {
    auto before = co_await asio::this_coro::cancellation_state;
    if (before.cancelled() != asio::cancellation_type::none) co_return false;
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto after = co_await asio::this_coro::cancellation_state;
    co_return after.cancelled() == asio::cancellation_type::none;
  }

  // notify wakes every coroutine waiting now.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace kelvo::net::detail
