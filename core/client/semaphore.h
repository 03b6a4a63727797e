// AsyncSemaphore: a counting semaphore for coroutines on the io thread.
//
// The control stream's exchanges are serialised by one with a single permit; an upload bounds
// its chunk tasks by one with the granted parallelism. A waiter that is cancelled leaves the
// queue without taking a permit.
//
//   AsyncSemaphore control(executor, 1);
//   auto permit = co_await control.acquire();   // nullopt when the wait was cancelled
//   if (!permit) co_return ...;
//   ...                                          // the permit is released when it goes out of scope
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace kelvo {

class AsyncSemaphore {
 public:
  // Permit is one held permit; it is released when destroyed.
  class Permit {
   public:
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    AsyncSemaphore* owner_;
  };

  AsyncSemaphore(const asio::any_io_executor& executor, std::size_t permits) : slots_(executor, permits) {}

  // acquire waits for a permit; it returns nothing when the wait was cancelled.
  asio::awaitable<std::optional<Permit>> acquire() {
    // Each permit held is one message buffered in the channel; a full channel makes senders wait.
    auto [ec] = co_await slots_.async_send(asio::error_code{}, 0, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return Permit{this};
  }

 private:
  void release() {
    slots_.try_receive([](asio::error_code, int) {});
  }

  // The int carries nothing: asio 1.22 cannot build a channel whose only argument is the error.
  asio::experimental::channel<void(asio::error_code, int)> slots_;
};

}  // namespace kelvo
