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
    std::function<bool()> abandoned = [] { return false; }, bool trusted = false) {
  // The coroutine takes what it needs as arguments: a lambda's captures die with the lambda.
  auto run = [](SignInQueue& q, std::string a, bool t, std::function<bool()> gone,
                std::function<SignInQueue::Outcome()> c) -> asio::awaitable<Result> {
    co_return co_await q.run(std::move(a), t, std::move(gone), std::move(c), net::io_executor());
  };
  return asio::co_spawn(net::io_executor(),
                        run(queue, std::move(address), trusted, std::move(abandoned), std::move(check)),
                        asio::use_future);
}

// wait_until_waiting waits until `n` attempts wait in the queue (submitting is asynchronous).
void wait_until_waiting(const SignInQueue& queue, std::size_t n) {
  for (int i = 0; i < 500 && queue.waiting() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(queue.waiting(), n);
}

// Order records which checks ran, in order.
struct Order {
  std::mutex mutex;
  std::vector<std::string> names;
  std::function<SignInQueue::Outcome()> check(std::string who) {
    return [this, who] {
      std::lock_guard lock(mutex);
      names.push_back(who);
      return signed_in(who);
    };
  }
  std::string first() {
    std::lock_guard lock(mutex);
    return names.empty() ? "" : names.front();
  }
};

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
  Order order;
  std::vector<std::future<Result>> flood;
  for (int i = 0; i < 5; ++i) flood.push_back(submit(queue, "flood", order.check("flood")));
  auto user = submit(queue, "user", order.check("user"));
  wait_until_waiting(queue, 6);
  gate.open.set_value();
  EXPECT_TRUE(user.get().has_value());
  for (auto& f : flood) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(order.first(), "user");
}

TEST(SignInQueueTest, TrustedAddressesGoAheadAndTakeAStrangersPlace) {
  SignInQueue queue(1, 3);
  Gate gate;
  auto first = submit(queue, "stranger-0", gate.check());
  gate.entered.wait();
  Order order;
  // Three strangers fill the queue, one attempt each: a fourth stranger finds no room...
  std::vector<std::future<Result>> strangers;
  for (int i = 1; i <= 3; ++i)
    strangers.push_back(submit(queue, "stranger-" + std::to_string(i), order.check("stranger")));
  auto fourth = submit(queue, "stranger-4", order.check("stranger"));
  ASSERT_EQ(fourth.get(), std::unexpected(SignInQueue::Refusal::Busy));
  // ...while a trusted address takes the latest stranger's place and is checked first.
  auto user = submit(
      queue, "home", order.check("user"), [] { return false; }, true);
  // Its arrival drops a stranger's attempt at once.
  bool dropped = false;
  for (int i = 0; i < 1000 && !dropped; ++i) {
    for (auto& s : strangers) dropped = dropped || s.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(dropped);
  gate.open.set_value();
  EXPECT_TRUE(user.get().has_value());
  int refused = 0;
  for (auto& s : strangers) refused += !s.get().has_value();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(order.first(), "user");
  (void)first.get();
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
