// The runtime: one io thread, blocking work off it, results back on it.
#include "core/net/runtime.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvo::net {
namespace {

// run_blocking is checked both ways: the lambda runs where in_io_thread() is false, and the
// coroutine continues where it is true. work_on_io_thread starts as true, so a lambda that never
// ran also fails the test.
TEST(RuntimeTest, BlockingWorkRunsOffTheIoThreadAndResumesOnIt) {
  struct Seen {
    bool work_on_io_thread = true;
    bool resumed_on_io_thread = false;
    int value = 0;
  };
  auto seen = block_on([]() -> asio::awaitable<Seen> {
    Seen seen;
    seen.value = co_await run_blocking([&seen] {
      seen.work_on_io_thread = in_io_thread();
      return 41 + 1;
    });
    seen.resumed_on_io_thread = in_io_thread();
    co_await run_blocking([] {});  // nothing returned
    co_return seen;
  }());
  EXPECT_FALSE(seen.work_on_io_thread);
  EXPECT_TRUE(seen.resumed_on_io_thread);
  EXPECT_EQ(seen.value, 42);
}

// Two separate block_on calls run on the same thread id. That id differs from the calling test
// thread, and in_io_thread() is false on the test thread.
TEST(RuntimeTest, OneIoThreadForTheProcess) {
  auto first = block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  auto second = block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_FALSE(in_io_thread());
}

}  // namespace
}  // namespace kelvo::net
