// SignInQueue: a full queue refuses at once, an attempt whose client left is dropped unheard,
// the address served longest ago goes first, and stopping refuses what waits.
#include "server/protocol/sign_in_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <latch>

#include "core/net/runtime.h"

namespace kelvo::server {
namespace {

using Result = SignInQueue::Result;

// signed_in is the outcome of a check that let `name` in.
SignInQueue::Outcome signed_in(const std::string& name) {
  return SignIn{Account{name, name + "@example.org", false}, IssuedToken{"t", 0}};
}

std::future<Result> submit(
    SignInQueue& queue, std::string address, std::function<SignInQueue::Outcome()> check,
    std::function<bool()> abandoned = [] { return false; }) {
  // The coroutine takes what it needs as arguments: a lambda's captures die with the lambda.
  auto run = [](SignInQueue& q, std::string a, std::function<bool()> gone,
                std::function<SignInQueue::Outcome()> c) -> asio::awaitable<Result> {
    co_return co_await q.run(std::move(a), std::move(gone), std::move(c), net::io_executor());
  };
  return asio::co_spawn(net::io_executor(), run(queue, std::move(address), std::move(abandoned), std::move(check)),
                        asio::use_future);
}

// Gate holds the queue's one thread in a check until opened.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::latch entered{1};
  std::function<SignInQueue::Outcome()> check() {
    return [this] {
      entered.count_down();
      opened.wait();
      return signed_in("first");
    };
  }
};

TEST(SignInQueueTest, AFullQueueRefusesAtOnceAndAbandonedAttemptsAreDropped) {
  SignInQueue queue(1, 2);
  Gate gate;
  auto busy_thread = submit(queue, "192.0.2.1", gate.check());
  gate.entered.wait();
  std::atomic<bool> left{false};
  auto abandoned = submit(
      queue, "192.0.2.2", [] { return signed_in("never"); }, [&left] { return left.load(); });
  auto waiting = submit(queue, "192.0.2.3", [] { return signed_in("third"); });
  auto refused = submit(queue, "192.0.2.4", [] { return signed_in("fourth"); });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(refused.get(), std::unexpected(SignInQueue::Refusal::Busy));
  left = true;
  gate.open.set_value();
  EXPECT_EQ(busy_thread.get()->value().account.name, "first");
  EXPECT_EQ(abandoned.get(), std::unexpected(SignInQueue::Refusal::Abandoned));
  EXPECT_EQ(waiting.get()->value().account.name, "third");
}

TEST(SignInQueueTest, TheAddressServedLongestAgoGoesFirst) {
  SignInQueue queue(1, 16);
  Gate gate;
  auto first = submit(queue, "flood", gate.check());  // "flood" has just been served
  gate.entered.wait();
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string who) {
    return [&, who] {
      std::lock_guard lock(mutex);
      order.push_back(who);
      return signed_in(who);
    };
  };
  std::vector<std::future<Result>> flood;
  for (int i = 0; i < 5; ++i) flood.push_back(submit(queue, "flood", note("flood")));
  auto user = submit(queue, "user", note("user"));
  gate.open.set_value();
  EXPECT_TRUE(user.get().has_value());
  for (auto& f : flood) EXPECT_TRUE(f.get().has_value());
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "user");
}

TEST(SignInQueueTest, StoppingRefusesWhatWaitsAndLaterAttempts) {
  SignInQueue queue(1, 4);
  Gate gate;
  auto running = submit(queue, "a", gate.check());
  gate.entered.wait();
  auto waiting = submit(queue, "b", [] { return signed_in("b"); });
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open.set_value();
  });
  queue.stop();  // waits for the check under way
  opener.join();
  EXPECT_TRUE(running.get().has_value());
  EXPECT_EQ(waiting.get(), std::unexpected(SignInQueue::Refusal::Stopped));
  EXPECT_EQ(submit(queue, "c", [] { return signed_in("c"); }).get(), std::unexpected(SignInQueue::Refusal::Stopped));
}

}  // namespace
}  // namespace kelvo::server
