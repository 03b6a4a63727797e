// KelvoConnection over a bad network: the real reference server behind a seeded UDP relay that
// loses, corrupts, delays and blackholes packets. Every transfer must arrive byte for byte; the
// time limits only stop a test that hangs.
#include "core/connection/kelvo_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "core/net/runtime.h"
#include "tests/support/reference_server.h"
#include "tests/support/test_content.h"
#include "tests/support/udp_relay.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Impairment;
using test::UdpRelay;
using ::testing::AnyOf;
using ::testing::Eq;

using kelvo::testing::random_bytes;
using kelvo::testing::read_file;
using kelvo::testing::write_file;

// within runs `task` on the core's runtime and waits at most `bound` for it. A task that takes
// longer is a failure; it is cancelled so that the test ends either way.
template <typename T>
std::optional<T> within(std::chrono::seconds bound, asio::awaitable<T> task) {
  asio::cancellation_signal cancel;
  auto future = asio::co_spawn(net::io_executor(), std::move(task),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  if (future.wait_for(bound) == std::future_status::ready) return future.get();
  ADD_FAILURE() << "still running after " << bound.count() << " s";
  asio::post(net::io_executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  if (future.wait_for(30s) != std::future_status::ready) std::abort();  // cancelling failed: nothing sane is left
  return std::nullopt;
}

// Tripwire calls `act` once, from a thread of its own, as soon as `delivered` bytes more than
// when it was made have crossed `link`: a way to strike in the middle of a transfer.
class Tripwire {
 public:
  Tripwire(test::ImpairedLink& link, std::uint64_t delivered, std::function<void()> act)
      : thread_([&link, target = link.stats().bytes_delivered + delivered, act = std::move(act), this] {
          while (!stop_ && link.stats().bytes_delivered < target) std::this_thread::sleep_for(1ms);
          if (!stop_) {
            act();
            fired_ = true;
          }
        }) {}
  ~Tripwire() {
    stop_ = true;
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

class ImpairmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::ReferenceServer::start();
    char pattern[] = "/tmp/kelvo-impairment-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    options = server->connect_options();
    // Packets of an ordinary network path rather than loopback's large ones, so that loss hits
    // many small packets as it would on the Internet.
    options.transport.loopback_udp_payload = 0;
  }
  void TearDown() override { fs::remove_all(dir); }

  void start_relay(std::uint64_t seed) { relay = UdpRelay::start(server->address(), {.seed = seed}); }

  KelvoConnection::Ptr login(std::chrono::seconds bound = 20s) {
    auto c =
        within(bound, KelvoConnection::login(relay->address(), server->admin_email, server->admin_password, options));
    if (!c) return nullptr;
    EXPECT_TRUE(c->has_value()) << (c->has_value() ? "" : c->error().message);
    return c->has_value() ? **c : nullptr;
  }

  // round_trip uploads `content` under `key`, downloads it again and checks it came back byte
  // for byte.
  void round_trip(const KelvoConnection::Ptr& c, const std::string& key, const std::vector<std::uint8_t>& content,
                  std::chrono::seconds bound) {
    const fs::path local = dir / "up";
    const fs::path back = dir / "down";
    write_file(local, content);
    auto put = within(bound, c->put_file(local.string(), key, nullptr));
    ASSERT_TRUE(put.has_value());
    ASSERT_TRUE(put->has_value()) << put->error().message;
    EXPECT_EQ((*put)->bytes_total, content.size());
    auto got = within(bound, c->get_file(key, back.string(), nullptr));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().message;
    EXPECT_EQ(**got, content.size());
    EXPECT_TRUE(read_file(back) == content) << "the downloaded bytes differ from the uploaded ones";
  }

  std::unique_ptr<testing::ReferenceServer> server;
  std::unique_ptr<UdpRelay> relay;
  ConnectOptions options;
  fs::path dir;
};

TEST_F(ImpairmentTest, SignInUnderBurstLoss) {
  start_relay(3);
  relay->set(Impairment::bursty(0.30, 4));
  auto c = login(30s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->home_bucket(), "admin");
  auto keys = within(20s, c->list("admin/"));
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->has_value()) << keys->error().message;
  EXPECT_GT(relay->to_server().stats().lost + relay->to_client().stats().lost, 0u);
}

// Lost and damaged packets cost time, never bytes: QUIC retransmits what was lost and discards
// what fails its integrity check.
TEST_F(ImpairmentTest, TenMebibytesSurviveLossAndCorruption) {
  struct Case {
    const char* name;
    Impairment impairment;
    std::uint64_t test::LinkStats::*acted;
  };
  const Case cases[] = {
      {"2 % loss", Impairment{.loss = 0.02}, &test::LinkStats::lost},
      {"2 % corruption", Impairment{.corrupt = 0.02}, &test::LinkStats::corrupted},
  };
  std::uint64_t seed = 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start_relay(++seed);
    auto c = login();
    ASSERT_TRUE(c);
    relay->set(k.impairment);
    // Content of its own for each case: the server would not take chunks it already holds.
    round_trip(c, "admin/ten-" + std::to_string(seed), random_bytes(10 << 20, static_cast<unsigned>(seed)), 60s);
    EXPECT_GT(relay->to_server().stats().*k.acted, 0u);
    EXPECT_GT(relay->to_client().stats().*k.acted, 0u);
  }
}

// Two seconds of silence are shorter than the idle timeout: the transfer stalls, then resumes.
TEST_F(ImpairmentTest, ShortBlackholeMidTransfer) {
  options.transport.idle_timeout = 8s;
  start_relay(30);
  auto c = login();
  ASSERT_TRUE(c);
  const auto content = random_bytes(10 << 20, 31);
  write_file(dir / "up", content);
  {
    Tripwire trip(relay->to_server(), 3 << 20, [&] { relay->blackhole_for(2s); });
    auto put = within(30s, c->put_file((dir / "up").string(), "admin/dark-up", nullptr));
    ASSERT_TRUE(put.has_value());
    ASSERT_TRUE(put->has_value()) << put->error().message;
    EXPECT_TRUE(trip.fired());
  }
  {
    Tripwire trip(relay->to_client(), 3 << 20, [&] { relay->blackhole_for(2s); });
    auto got = within(30s, c->get_file("admin/dark-up", (dir / "down").string(), nullptr));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().message;
    EXPECT_TRUE(trip.fired());
  }
  EXPECT_TRUE(read_file(dir / "down") == content);
  EXPECT_GT(relay->to_server().stats().blackholed, 0u);
  EXPECT_FALSE(c->is_closed());
}

// Silence longer than the idle timeout ends the connection: the transfer fails with the
// transport's text, the connection says it is closed, a new one cannot be made while the path is
// dark, and once it is back the stored token opens a new session that works.
TEST_F(ImpairmentTest, BlackholeLongerThanIdleTimeoutThenReconnectWithToken) {
  options.transport.idle_timeout = 1500ms;
  options.transport.handshake_timeout = 1500ms;
  options.transport.keep_alive = 500ms;
  start_relay(40);
  auto c = login();
  ASSERT_TRUE(c);
  const auto token = c->granted_token();
  ASSERT_TRUE(token.has_value());
  const auto content = random_bytes(10 << 20, 41);
  write_file(dir / "up", content);

  {
    Tripwire trip(relay->to_server(), 2 << 20, [&] { relay->set_blackhole(true); });
    auto put = within(20s, c->put_file((dir / "up").string(), "admin/lost", nullptr));
    ASSERT_TRUE(put.has_value());
    ASSERT_FALSE(put->has_value());
    EXPECT_EQ(put->error().kind, KelvoError::Kind::Other);
    // A stream that was in use when the connection ended, or one opened after it ended.
    EXPECT_THAT(put->error().message, AnyOf(Eq("i/o: connection lost"), Eq("i/o: idle timeout")));
    EXPECT_TRUE(trip.fired());
  }
  EXPECT_TRUE(c->is_closed());
  auto stat = within(10s, c->stat("admin/lost"));
  ASSERT_TRUE(stat.has_value());
  EXPECT_FALSE(stat->has_value());

  auto dark = within(20s, KelvoConnection::connect(relay->address(), *token, options));
  ASSERT_TRUE(dark.has_value());
  ASSERT_FALSE(dark->has_value());
  EXPECT_EQ(dark->error().kind, KelvoError::Kind::Connect);
  EXPECT_EQ(dark->error().message, "connection failed: handshake timed out");

  relay->set_blackhole(false);
  auto again = within(20s, KelvoConnection::connect(relay->address(), *token, options));
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value()) << again->error().message;
  EXPECT_FALSE((**again)->is_closed());
  EXPECT_EQ((**again)->home_bucket(), "admin");
  round_trip(**again, "admin/after", random_bytes(1 << 20, 42), 30s);
}

// A path of 750 ms round trip (375 ms each way) with a little jitter: slow, but it works.
TEST_F(ImpairmentTest, LongRoundTrip) {
  start_relay(50);
  relay->set(Impairment{.delay = 370ms, .jitter = 10ms});
  const auto started = std::chrono::steady_clock::now();
  auto c = login(20s);
  ASSERT_TRUE(c);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 750ms);  // the delay is really there
  round_trip(c, "admin/far", random_bytes(1 << 20, 51), 40s);
}

}  // namespace
}  // namespace kelvo
