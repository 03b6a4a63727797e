// The link model under the relay: seeded fates, loss in bursts, the rate limit and its queue,
// delay that keeps order unless a packet is held back on purpose, and the blackhole.
#include "tests/support/impaired_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Arrival {
  std::uint32_t number;   // the packet's first byte: its place in the order pushed
  Clock::duration after;  // since the first push
};

// Run pushes `count` packets of `size` bytes, `gap` apart, through a link with `impairment` and
// returns what arrived, in arrival order.
std::vector<Arrival> run(const Impairment& impairment, std::uint64_t seed, int count, std::size_t size = 1000,
                         Clock::duration gap = 0s) {
  asio::io_context io;
  std::vector<Arrival> arrivals;
  const auto start = Clock::now();
  ImpairedLink link(io, seed, [&](std::uint32_t, std::span<const std::uint8_t> bytes) {
    arrivals.push_back(
        {static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8, Clock::now() - start});
  });
  link.set(impairment);
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> packet(size, 0);
    packet[0] = static_cast<std::uint8_t>(i);
    packet[1] = static_cast<std::uint8_t>(i >> 8);
    link.push(0, std::move(packet));
    if (gap > 0s) {
      io.restart();
      io.run_for(gap);
    }
  }
  io.restart();
  io.run();
  return arrivals;
}

std::vector<std::uint32_t> numbers(const std::vector<Arrival>& arrivals) {
  std::vector<std::uint32_t> n;
  for (const auto& a : arrivals) n.push_back(a.number);
  return n;
}

TEST(ImpairedLink, TheSameSeedGivesTheSameFates) {
  const Impairment lossy{.loss = 0.2, .corrupt = 0.1};
  const auto first = numbers(run(lossy, 5, 2000));
  EXPECT_EQ(numbers(run(lossy, 5, 2000)), first);
  EXPECT_NE(numbers(run(lossy, 6, 2000)), first);
  EXPECT_NEAR(static_cast<double>(first.size()), 1600, 100);
}

TEST(ImpairedLink, BurstLossAveragesItsRateInRuns) {
  const auto arrived = numbers(run(Impairment::bursty(0.30, 4), 9, 20000));
  std::vector<bool> delivered(20000, false);
  for (auto n : arrived) delivered[n] = true;
  int lost = 0, bursts = 0;
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    if (delivered[i]) continue;
    ++lost;
    if (i == 0 || delivered[i - 1]) ++bursts;
  }
  EXPECT_NEAR(lost / 20000.0, 0.30, 0.03);
  EXPECT_NEAR(static_cast<double>(lost) / bursts, 4.0, 0.6);  // mean burst length
}

TEST(ImpairedLink, RateLimitPacesAndDropsWhatItsQueueCannotHold) {
  // 100 packets of 1,000 bytes at 1 MB/s: 100 ms on the wire, all queued at once.
  auto paced = run(Impairment{.rate = 1'000'000, .queue_bytes = 1 << 20}, 1, 100);
  ASSERT_EQ(paced.size(), 100u);
  EXPECT_GE(paced.back().after, 95ms);  // paced, not sent at once
  EXPECT_LT(paced.back().after, 2s);    // a guard against a link that does not pace at all
  // A queue of 10 packets takes the first 10 of a burst and drops the rest. The queue drains in
  // real time, so the rate is slow enough (50 ms a packet) that none leaves while the burst is
  // still being pushed, even under a sanitizer on a busy machine.
  auto dropped = run(Impairment{.rate = 20'000, .queue_bytes = 10'000}, 1, 100);
  EXPECT_EQ(dropped.size(), 10u);
}

TEST(ImpairedLink, DelayKeepsOrderUnlessPacketsAreHeldBack) {
  const auto jittered = run(Impairment{.delay = 5ms, .jitter = 5ms}, 3, 200, 100, 50us);
  ASSERT_EQ(jittered.size(), 200u);
  EXPECT_GE(jittered.front().after, 5ms);
  EXPECT_TRUE(std::is_sorted(jittered.begin(), jittered.end(), [](auto& a, auto& b) { return a.number < b.number; }));

  const auto reordered = run(Impairment{.delay = 1ms, .reorder = 0.1, .reorder_delay = 5ms}, 3, 200, 100, 50us);
  ASSERT_EQ(reordered.size(), 200u);
  EXPECT_FALSE(
      std::is_sorted(reordered.begin(), reordered.end(), [](auto& a, auto& b) { return a.number < b.number; }));
}

TEST(ImpairedLink, BlackholeDropsEverythingWhileOn) {
  asio::io_context io;
  int delivered = 0;
  ImpairedLink link(io, 1, [&](std::uint32_t, std::span<const std::uint8_t>) { ++delivered; });
  link.set_blackhole(true);
  for (int i = 0; i < 10; ++i) link.push(0, std::vector<std::uint8_t>(10));
  link.set_blackhole(false);
  link.blackhole_for(1h);
  for (int i = 0; i < 10; ++i) link.push(0, std::vector<std::uint8_t>(10));
  link.set_blackhole(false);  // also ends a timed blackhole
  for (int i = 0; i < 10; ++i) link.push(0, std::vector<std::uint8_t>(10));
  io.run();
  EXPECT_EQ(delivered, 10);
  EXPECT_EQ(link.stats().blackholed, 20u);
}

}  // namespace
}  // namespace kelvo::test
