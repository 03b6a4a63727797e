#include "core/net/runtime.h"

#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

namespace kelvo::net {
namespace {

// Runtime owns the io_context and its thread. It is a function-local static: built on first use,
// stopped and joined when the process exits.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(context_)), thread_([this] { run(); }) {}

  ~Runtime() {
    work_.reset();
    context_.stop();
    thread_.join();
  }

  asio::io_context& context() { return context_; }
  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  void run() {
    // A handler that throws is a program defect; keep the runtime alive for the other work.
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvo: unhandled exception on the io thread: %s\n", e.what());
      }
    }
  }

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

Runtime& runtime() {
  static Runtime instance;
  return instance;
}

}  // namespace

asio::io_context& io_context() { return runtime().context(); }

asio::any_io_executor io_executor() { return io_context().get_executor(); }

bool in_io_thread() { return std::this_thread::get_id() == runtime().thread_id(); }

asio::thread_pool& blocking_pool() {
  // One thread per core, at least two: chunks are hashed, verified and stored here, several at
  // once, and a slow file system must not hold up everything else.
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace kelvo::net
