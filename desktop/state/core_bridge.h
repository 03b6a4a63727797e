// CoreBridge: how the application's main thread waits for the protocol core.
//
// The core's operations are coroutines for its own runtime (one background thread). onCore
// starts one there and hands its result back to the Qt main thread, to the QCoro task awaiting it,
// so Store code reads as straight-line code that suspends at each wait and resumes on the main
// thread:
//
//   QCoro::Task<> Store::example() {
//     auto opening = KelvoConnection::login(server, email, password, options);
//     KelvoResult<KelvoConnection::Ptr> opened = co_await onCore(std::move(opening), this);
//     auto keys = co_await call(*opened, this, &KelvoConnection::list, std::string("alice/"));
//   }
//
// Any asio::awaitable<T> goes through the same path, including blocking work wrapped by
// net::run_blocking. Results cross threads as values; the core thread never touches a QObject.
// When `owner` is given and has been destroyed by the time the result arrives, the waiting
// coroutine is never resumed (its frame is abandoned, with what it holds), so a coroutine of a
// destroyed object never runs again. A QCoreApplication must exist: results are delivered through its event queue.
//
// Build the core's awaitable in a statement of its own, as above: g++ 12 destroys twice the
// temporaries of aggregate type made in a full-expression that contains co_await.
//
// The bridge is an awaiter rather than a QCoro::Task<KelvoResult<T>>: with libstdc++ 12, awaiting
// a Task of a std::expected does not compile (its unconstrained operator== meets QCoro's handle
// comparison).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/connection/kelvo_connection.h"
#include "core/net/runtime.h"

namespace kelvo {

// postToMain queues `work` to run on the main thread (the thread of the QCoreApplication), after
// what is queued already; reports from one thread keep their order. Safe from any thread. Without
// an application object the work is dropped.
void postToMain(std::function<void()> work);

namespace bridge_detail {

template <typename R>
struct IsKelvoResult : std::false_type {};
template <typename T>
struct IsKelvoResult<KelvoResult<T>> : std::true_type {};

// failed is what a core coroutine that threw (it should not) produces: a KelvoError for the
// core's results, a default value otherwise.
template <typename R>
R failed(const std::exception_ptr& exception) {
  if constexpr (IsKelvoResult<R>::value) {
    std::string text = "unexpected failure";
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      text += std::string(": ") + e.what();
    } catch (...) {
    }
    return std::unexpected(KelvoError::other(std::move(text)));
  } else {
    return R{};
  }
}

// CoreAwaiter runs its work on the core runtime while the awaiting coroutine is suspended, and
// resumes that coroutine on the main thread. It lives in the awaiting coroutine's frame, and is
// awaited once.
template <typename R>
class CoreAwaiter {
 public:
  CoreAwaiter(asio::awaitable<R> work, QObject* owner)
      : work_(std::move(work)), owner_(owner), guarded_(owner != nullptr) {}
  CoreAwaiter(CoreAwaiter&&) noexcept = default;
  CoreAwaiter& operator=(CoreAwaiter&&) = delete;

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> waiting) {
    auto deliver = [this, waiting](std::exception_ptr exception, R result) {
      result_.emplace(exception ? failed<R>(exception) : std::move(result));
      postToMain([this, waiting] {
        if (guarded_ && owner_.isNull()) return;  // the owner is gone: abandon the coroutine
        waiting.resume();
      });
    };
    asio::co_spawn(net::io_executor(), std::move(work_), std::move(deliver));
  }

  R await_resume() { return std::move(*result_); }

 private:
  asio::awaitable<R> work_;
  QPointer<QObject> owner_;
  bool guarded_;
  std::optional<R> result_;
};

}  // namespace bridge_detail

// holding runs `work` while keeping `keep` alive: a connection's methods need their object for
// their whole run.
template <typename R>
asio::awaitable<R> holding([[maybe_unused]] std::shared_ptr<KelvoConnection> keep, asio::awaitable<R> work) {
  co_return co_await std::move(work);
}

// onCore runs `work` on the core runtime and completes on the main thread with its result. The
// work starts when the returned awaitable is awaited (from a QCoro task, or any coroutine of the
// main thread).
template <typename R>
bridge_detail::CoreAwaiter<R> onCore(asio::awaitable<R> work, QObject* owner = nullptr) {
  return bridge_detail::CoreAwaiter<R>(std::move(work), owner);
}

// call runs the connection method `method` with `args` on the core runtime, holding the
// connection until the method ends, and completes on the main thread.
template <typename Method, typename... Args>
auto call(KelvoConnection::Ptr connection, QObject* owner, Method method, Args&&... args) {
  auto work = std::invoke(method, *connection, std::forward<Args>(args)...);
  using R = typename decltype(work)::value_type;
  return onCore<R>(holding<R>(std::move(connection), std::move(work)), owner);
}

}  // namespace kelvo
