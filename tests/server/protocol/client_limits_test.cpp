// What one client, address or account may hold of a real server: password guesses that wait
// their turn and are slowed down, a crowd of guesses that does not keep a real user out, a cap
// on an account's connections, chunk streams that stall and are cut off, chunk downloads nobody
// reads that pin little memory, and announced manifests within their budget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/kelvo_connection.h"
#include "core/net/message_stream.h"
#include "core/net/runtime.h"
#include "core/wire/chunk_header.h"
#include "server/protocol/dispatch.h"
#include "tests/support/raw_session.h"
#include "tests/support/reference_server.h"
#include "tests/support/stream_server.h"
#include "tests/support/test_content.h"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::Bytes;
using kelvo::testing::ReferenceServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr const char* ADA_PASSWORD = "ada's password";

// from is a loopback address of its own for a client: 127.0.0.<n>.
ConnectOptions from(const ReferenceServer& server, int n) {
  ConnectOptions options = server.connect_options();
  options.transport.local_address = asio::ip::make_address("127.0.0." + std::to_string(n));
  return options;
}

// sign_in signs in with a password and returns "ok" or the error's text.
std::string sign_in(const ReferenceServer& server, const std::string& email, const std::string& password,
                    ConnectOptions options) {
  auto c = net::block_on(KelvoConnection::login(server.address(), email, password, std::move(options)));
  return c ? "ok" : c.error().message;
}

asio::ip::udp::endpoint target_of(const ReferenceServer& server) {
  const std::string address = server.address();
  return {asio::ip::make_address("127.0.0.1"),
          static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)))};
}

// vm_rss_bytes is this process's resident memory.
std::uint64_t vm_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST(SignInLimitsTest, GuessesAreSlowedPerAddressAndPerEmailButNotForTheOwnersKnownAddress) {
  auto server = ReferenceServer::start();
  server->create_user("ada", ADA_PASSWORD);
  ASSERT_EQ(sign_in(*server, "ada@example.org", ADA_PASSWORD, from(*server, 1)), "ok");  // ada, at home
  const std::string wrong = sign_in(*server, "nobody@example.org", "guess", from(*server, 2));
  ASSERT_THAT(wrong, HasSubstr("401"));

  // A stranger guesses ada's password from six addresses: five free failures, then ada's
  // e-mail locks.
  for (int n = 3; n < 9; ++n) ASSERT_EQ(sign_in(*server, "ada@example.org", "guess", from(*server, n)), wrong);
  struct Case {
    const char* who;
    int address;
    const char* password;
    std::string expected;
  };
  const Case cases[] = {
      {"the right password from a new address gets the answer of a wrong one", 20, ADA_PASSWORD, wrong},
      {"ada from her known address still gets in", 1, ADA_PASSWORD, "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sign_in(*server, "ada@example.org", c.password, from(*server, c.address)), c.expected) << c.who;

  // One address guessing many e-mails: ten free failures, the eleventh starts a wait, and the
  // next attempt is told so.
  for (int i = 1; i < 11; ++i)
    ASSERT_EQ(sign_in(*server, "x" + std::to_string(i) + "@example.org", "guess", from(*server, 30)), wrong);
  EXPECT_EQ(sign_in(*server, "x@example.org", "guess", from(*server, 30)), wrong);
  EXPECT_THAT(sign_in(*server, "y@example.org", "guess", from(*server, 30)),
              HasSubstr("429: too many sign-in attempts: try again in 1 s"));
  // Tokens are not slowed down: a signed-in client reconnects from there all the same.
  auto ada =
      net::block_on(KelvoConnection::login(server->address(), "ada@example.org", ADA_PASSWORD, from(*server, 1)));
  ASSERT_TRUE(ada.has_value());
  auto again = net::block_on(KelvoConnection::connect(server->address(), *(*ada)->granted_token(), from(*server, 30)));
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().message);
}

TEST(SignInLimitsTest, ACrowdOfGuessesDoesNotKeepARealUserWaiting) {
  // Password checks as slow as a real server's: a sixth of a second each, two at a time.
  kelvo::testing::ReferenceServerOptions options;
  options.password_cost = PasswordCost::Interactive;
  auto server = ReferenceServer::start(options);
  server->create_user("ada", ADA_PASSWORD);
  ASSERT_EQ(sign_in(*server, "ada@example.org", ADA_PASSWORD, from(*server, 1)), "ok");

  // Eighty guesses at once from eight addresses: in order of arrival, all eighty would be checked
  // before ada, holding the checking threads for some seven seconds.
  struct Heard {
    std::string outcome;
    Clock::time_point at;
  };
  std::vector<std::future<Heard>> crowd;
  for (int i = 0; i < 80; ++i) {
    crowd.push_back(std::async(std::launch::async, [&server, i] {
      auto outcome = sign_in(*server, "guess" + std::to_string(i) + "@example.org", "guess", from(*server, 2 + i % 8));
      return Heard{outcome, Clock::now()};
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sign_in(*server, "ada@example.org", ADA_PASSWORD, from(*server, 1)), "ok");
  const auto ada_in = Clock::now();
  int checked_before_ada = 0, busy = 0;
  for (auto& guess : crowd) {
    const Heard heard = guess.get();
    checked_before_ada += heard.outcome.find("401") != std::string::npos && heard.at < ada_in;
    busy += heard.outcome.find("503: server busy") != std::string::npos;
  }
  // Ada waits for the checks under way and at most one of each address that was never served.
  EXPECT_LE(checked_before_ada, 12);
  EXPECT_GT(busy, 0) << "the queue of checks never filled";
}

TEST(ConnectionLimitsTest, AnAccountHoldsAtMostEightConnections) {
  auto server = ReferenceServer::start();
  server->create_user("ada", ADA_PASSWORD);
  auto first = net::block_on(
      KelvoConnection::login(server->address(), "ada@example.org", ADA_PASSWORD, server->connect_options()));
  ASSERT_TRUE(first.has_value());
  std::vector<KelvoConnection::Ptr> held{*first};
  for (int i = 1; i < 8; ++i) {
    auto c = net::block_on(
        KelvoConnection::connect(server->address(), *(*first)->granted_token(), server->connect_options()));
    ASSERT_TRUE(c.has_value()) << i << ": " << c.error().message;
    held.push_back(*c);
  }
  auto ninth =
      net::block_on(KelvoConnection::connect(server->address(), *(*first)->granted_token(), server->connect_options()));
  ASSERT_FALSE(ninth.has_value());
  EXPECT_THAT(ninth.error().message, HasSubstr("429: too many connections for this account (at most 8)"));
  // Another account is not affected, and a closed connection frees its place.
  EXPECT_EQ(sign_in(*server, server->admin_email, server->admin_password, server->connect_options()), "ok");
  held.pop_back();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    admitted = net::block_on(
                   KelvoConnection::connect(server->address(), *(*first)->granted_token(), server->connect_options()))
                   .has_value();
  }
  EXPECT_TRUE(admitted);
}

// ChunkStreamLimitsTest runs a server that cuts chunk streams off after a second of silence,
// where ada has stored four distinct chunks.
class ChunkStreamLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo::testing::ReferenceServerOptions options;
    options.limits.chunk_stream_idle = std::chrono::seconds(1);
    server_ = ReferenceServer::start(options);
    server_->create_user("ada", ADA_PASSWORD);
    auto ada = net::block_on(
        KelvoConnection::login(server_->address(), "ada@example.org", ADA_PASSWORD, server_->connect_options()));
    ASSERT_TRUE(ada.has_value());
    const fs::path local = fs::temp_directory_path() / "kelvo-limits-16MiB";
    kelvo::testing::write_file(local, kelvo::testing::random_bytes(4 * CHUNK_SIZE, 7));
    ASSERT_TRUE(net::block_on((*ada)->put_file(local.string(), "ada/big", nullptr)).has_value());
    fs::remove(local);
    auto manifest = net::block_on((*ada)->manifest("ada/big"));
    ASSERT_TRUE(manifest.has_value());
    chunks_ = manifest->chunks;
  }

  // ada_raw signs ada in on a connection of its own, spoken to byte by byte.
  kelvo::testing::RawSession ada_raw(net::ClientOptions options) {
    auto session = test::run(kelvo::testing::signed_in(options, target_of(*server_), "ada@example.org", ADA_PASSWORD));
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error());
    return session ? std::move(*session) : kelvo::testing::RawSession{};
  }

  std::unique_ptr<ReferenceServer> server_;
  std::vector<ChunkRef> chunks_;
};

// wait_for_cut reads what the server sends until it resets the stream or ends it, at most `limit`.
asio::awaitable<std::string> wait_for_cut(net::Stream& stream) {
  std::vector<std::uint8_t> sink(64 * 1024);
  for (;;) {
    auto got = co_await stream.read_some(sink);
    if (!got) co_return to_string(got.error());
    if (*got == 0) co_return "end of stream";
  }
}

TEST_F(ChunkStreamLimitsTest, StalledUploadsAndDownloadsAreCutOff) {
  auto session = ada_raw(server_->connect_options().transport);
  struct Case {
    const char* what;
    Bytes sent;
  };
  const auto header = encode_chunk_header(chunks_[0].hash, CHUNK_SIZE);
  Bytes half_upload(header.begin(), header.end());
  half_upload.resize(half_upload.size() + 1000);
  Bytes partial_request = kelvo::testing::framed(msg::ChunkGet{chunks_[0].hash});
  partial_request.resize(10);
  const Case cases[] = {
      {"an upload that stops sending", half_upload},
      {"a download request that never ends", partial_request},
  };
  for (const Case& c : cases) {
    auto stalled = [&]() -> asio::awaitable<std::string> {
      auto stream = co_await session.connection->open_stream();
      if (!stream) co_return stream.error().text;
      if (!co_await stream->write_all(c.sent)) co_return "write failed";
      co_return co_await wait_for_cut(*stream);
    };
    const auto started = Clock::now();
    auto cut = asio::co_spawn(net::io_executor(), stalled(), asio::use_future);
    ASSERT_EQ(cut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.what << " was never cut off";
    EXPECT_THAT(cut.get(), HasSubstr("reset")) << c.what;
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900)) << c.what;
  }
  // The session itself goes on.
  EXPECT_EQ(
      test::run(kelvo::testing::send_and_read(session.control, kelvo::testing::framed(msg::Stat{"ada/big"}), false)),
      "StatOk");
}

TEST_F(ChunkStreamLimitsTest, DownloadsNobodyReadsPinLittleMemory) {
  // Readers whose streams take 64 KiB and never read: each of the 68 downloads can move only that
  // much, so whatever the server prepares for them waits in its memory.
  net::ClientOptions tight = server_->connect_options().transport;
  tight.stream_window = 64 * 1024;
  std::vector<kelvo::testing::RawSession> sessions;
  std::vector<net::Stream> streams;
  const std::uint64_t before = vm_rss_bytes();
  for (int c = 0; c < 4; ++c) {
    sessions.push_back(ada_raw(tight));
    for (std::uint64_t s = 1; s < streams_for(16); ++s) {
      auto get = [&, s]() -> asio::awaitable<std::string> {
        auto stream = co_await sessions.back().connection->open_stream();
        if (!stream) co_return stream.error().text;
        const Bytes request = kelvo::testing::framed(msg::ChunkGet{chunks_[s % chunks_.size()].hash});
        if (!co_await stream->write_all(request)) co_return "write failed";
        streams.push_back(std::move(*stream));
        co_return "ok";
      };
      ASSERT_EQ(test::run(get()), "ok");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::uint64_t grown = vm_rss_bytes() - std::min(before, vm_rss_bytes());
  // Whole chunks held for each would be 272 MiB.
  EXPECT_LT(grown, 100u * 1024 * 1024) << "grew by " << grown / (1024 * 1024) << " MiB";
  streams.clear();
  sessions.clear();
}

TEST(AnnouncedManifestsTest, TheEarliestMakeWayOnceTheirBudgetIsSpent) {
  auto server = ReferenceServer::start();
  server->create_user("ada", ADA_PASSWORD);
  Session session;
  session.account = Account{"ada", "ada@example.org", false};
  session.max_announced_bytes = 3 * 1024 * 1024;
  // Manifests of 20,000 chunks, about a megabyte each in memory.
  auto manifest_of = [](const std::string& key) {
    Manifest m;
    m.key = key;
    for (std::uint64_t i = 0; i < 20000; ++i) {
      ChunkRef ref{{}, i * 10, 10};
      ref.hash.bytes[0] = static_cast<std::uint8_t>(i);
      ref.hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      ref.hash.bytes[2] = static_cast<std::uint8_t>(key.back());
      m.chunks.push_back(ref);
    }
    m.size = 20000 * 10;
    return m;
  };
  for (const char* key : {"ada/a", "ada/b", "ada/c", "ada/d"}) {
    const Message announce = msg::PutManifest{manifest_of(key)};
    ASSERT_TRUE(std::holds_alternative<msg::Want>(answer(server->store(), session, announce))) << key;
    EXPECT_LE(session.announced_bytes, session.max_announced_bytes);
  }
  EXPECT_EQ(session.announce_order, (std::deque<std::string>{"ada/b", "ada/c", "ada/d"}));
  auto commit = answer(server->store(), session, msg::CommitManifest{"ada/a"});
  ASSERT_TRUE(std::holds_alternative<msg::Error>(commit));
  EXPECT_EQ(std::get<msg::Error>(commit).message, "no manifest announced for key: ada/a");
}

}  // namespace
}  // namespace kelvo::server
