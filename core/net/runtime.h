// The process-wide asynchronous runtime of the protocol core.
//
// One asio::io_context runs on one background thread, created on first use and kept until the
// process ends: every QUIC connection, timer and stream operation runs there, so the network
// state needs no locks. Work that may block (file reads, hashing, name resolution) goes to a
// thread pool (one thread per core) through run_blocking, which resumes the caller back on the io
// thread; the io thread itself never blocks.
//
//   asio::co_spawn(net::io_executor(), [&]() -> asio::awaitable<void> {
//     auto hash = [&bytes] { return hash_chunk(bytes); };
//     auto digest = co_await net::run_blocking(hash);
//     ...
//   }, asio::detached);
//
// g++ 12 destroys twice every temporary of aggregate type (a lambda with captures, a braced
// struct such as msg::Stat{...}) made in a full-expression that contains co_await. Name such
// values in a statement of their own before awaiting on them, as above.
//
//   auto result = net::block_on(fetch_something());   // from a thread that is not the io thread
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelvo::net {

// io_context is the runtime's single io_context; the first call starts its thread.
asio::io_context& io_context();

// io_executor is io_context().get_executor() as the executor type coroutines use.
asio::any_io_executor io_executor();

// in_io_thread is true when the caller runs on the runtime's thread.
bool in_io_thread();

// blocking_pool is the pool for blocking work (one thread per core, at least two), started on
// first use.
asio::thread_pool& blocking_pool();

// run_blocking runs `work` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result. `work` must not throw.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [](auto handler, F work) {
    auto resume_on = asio::get_associated_executor(handler, io_executor());
    asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work), resume_on]() mutable {
      if constexpr (std::is_void_v<R>) {
        work();
        asio::post(resume_on, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      } else {
        R result = work();
        asio::post(resume_on, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable,
                                                                          std::move(work));
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(initiate, asio::use_awaitable,
                                                                                     std::move(work));
  }
}

// block_on runs `task` on the io thread and waits for its result on the calling thread. It is for
// code outside the runtime (command-line tools, tests, synchronous facades); calling it on the io
// thread would deadlock, so that aborts with a message instead.
template <typename T>
T block_on(asio::awaitable<T> task) {
  if (in_io_thread()) {
    std::fputs("kelvo: block_on called on the io thread\n", stderr);
    std::abort();
  }
  auto future = asio::co_spawn(io_executor(), std::move(task), asio::use_future);
  return future.get();
}

}  // namespace kelvo::net
