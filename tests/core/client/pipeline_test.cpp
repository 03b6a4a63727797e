// Pipelined exchanges (KelvoClient::call_many, stat_many) against the real reference server over
// QUIC on loopback: thousands of stats, so that every batch spans several windows and turns.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "core/client/operations.h"
#include "core/client/upload.h"
#include "core/wire/frame.h"
#include "tests/core/client/bytes_source.h"
#include "tests/core/client/scripted.h"
#include "tests/support/reference_server.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;

// OBJECTS is how many objects the server holds; object i is "admin/o<i>" of i + 1 bytes, so each
// stat tells which key it answers.
constexpr std::size_t OBJECTS = 40;

std::string object_key(std::size_t i) { return "admin/o" + std::to_string(i); }

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = testing::ReferenceServer::start().release();
    auto client = open();
    for (std::size_t i = 0; i < OBJECTS; ++i) {
      auto source = std::make_shared<BytesSource>(std::vector<std::uint8_t>(i + 1, 'x'));
      auto uploaded = net::block_on(upload_manifest(client, manifest_from_bytes(object_key(i), 0, source->bytes),
                                                    source, DurabilityClass::Cached));
      ASSERT_TRUE(uploaded.has_value()) << to_string(uploaded.error());
    }
  }
  static void TearDownTestSuite() { delete server; }

  // open signs the administrator in on a connection of its own.
  static std::shared_ptr<KelvoClient> open() {
    const std::string address = server->address();
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto session = net::block_on(test::open_session(server->connect_options().transport,
                                                    asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                    login_auth(server->admin_email, server->admin_password)));
    EXPECT_TRUE(session.has_value()) << to_string(session.error());
    return session ? *session : nullptr;
  }

  // keys is `count` keys of the stored objects in a scrambled order, repeats included.
  static std::vector<std::string> keys(std::size_t count) {
    std::vector<std::string> k;
    for (std::size_t i = 0; i < count; ++i) k.push_back(object_key((i * 7 + i / 3) % OBJECTS));
    return k;
  }

  static testing::ReferenceServer* server;
};

testing::ReferenceServer* PipelineTest::server = nullptr;

TEST_F(PipelineTest, StatsComeBackInKeyOrderWhileOtherCallsInterleave) {
  auto client = open();
  const std::vector<std::string> asked = keys(3 * PIPELINE_TURN + 17);
  // A plain stat started together with the batch gets its own reply, not one of the batch's.
  auto batch = asio::co_spawn(net::io_executor(), stat_many(client, asked), asio::use_future);
  auto single = asio::co_spawn(net::io_executor(), stat(client, object_key(5)), asio::use_future);
  auto stats = batch.get();
  auto one = single.get();

  ASSERT_TRUE(stats.has_value()) << to_string(stats.error());
  ASSERT_EQ(stats->size(), asked.size());
  // The first ones compared in full with a stat of the key on its own; the size of every one
  // names the key it answers.
  for (std::size_t i = 0; i < 50; ++i) {
    auto alone = net::block_on(stat(client, asked[i]));
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ((*stats)[i], *alone) << "key " << i << " " << asked[i];
  }
  for (std::size_t i = 0; i < asked.size(); ++i) ASSERT_EQ((*stats)[i].size, std::stoul(asked[i].substr(7)) + 1) << i;
  ASSERT_TRUE(one.has_value()) << to_string(one.error());
  EXPECT_EQ(one->size, 6u);
  EXPECT_TRUE(net::block_on(stat_many(client, {}))->empty());
}

TEST_F(PipelineTest, TheFirstFailingKeyInKeyOrderGivesTheError) {
  constexpr std::size_t NONE = ~std::size_t{0};
  struct Case {
    const char* name;
    std::size_t count;
    std::vector<std::size_t> missing;  // positions whose key the server does not hold
    std::size_t too_large = NONE;      // a position whose request is too large to send
  };
  const std::vector<Case> cases = {
      {"the first key", 10, {0, 5}},
      {"inside the first window", 3 * PIPELINE_TURN, {100, 101, 2000}},
      {"in a later turn", 3 * PIPELINE_TURN, {PIPELINE_TURN + 3, 2 * PIPELINE_TURN + 1}},
      {"the last key", 2 * PIPELINE_TURN, {2 * PIPELINE_TURN - 1}},
      {"a request too large to send, with replies owed", 2 * PIPELINE_TURN, {}, 300},
      {"a missing key before one too large to send", 2 * PIPELINE_TURN, {100}, 300},
      {"a missing key after one too large to send", 2 * PIPELINE_TURN, {400}, 300},
  };
  auto client = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked = keys(c.count);
    for (std::size_t at : c.missing) asked[at] = "admin/missing-" + std::to_string(at);
    if (c.too_large != NONE) asked[c.too_large] = "admin/" + std::string(MAX_FRAME_LEN, 'k');
    const std::size_t first = std::min(c.missing.empty() ? NONE : c.missing.front(), c.too_large);
    auto stats = net::block_on(stat_many(client, asked));
    ASSERT_FALSE(stats.has_value());
    auto alone = net::block_on(stat(client, asked[first]));  // what the sequential way gave
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(to_string(stats.error()), to_string(alone.error()));
    if (first != c.too_large) {
      EXPECT_THAT(to_string(stats.error()), HasSubstr("missing-" + std::to_string(first)));
    }
    // The replies owed after the failure were read: the stream is still in step.
    auto after = net::block_on(stat(client, object_key(3)));
    ASSERT_TRUE(after.has_value()) << to_string(after.error());
    EXPECT_EQ(after->size, 4u);
    EXPECT_FALSE(client->is_closed());
  }
}

TEST_F(PipelineTest, ABatchCancelledWithRepliesOwedClosesTheConnection) {
  auto client = open();
  asio::cancellation_signal cancel;
  std::size_t taken = 0;
  // The batch is cancelled from inside, on its tenth reply: a point where replies are surely owed.
  KelvoClient::RequestAt request = [](std::size_t i) -> Message { return msg::Stat{object_key(i % OBJECTS)}; };
  KelvoClient::TakeReply take = [&](std::size_t, Message) -> ClientResult<void> {
    if (++taken == 10) cancel.emit(asio::cancellation_type::terminal);
    return {};
  };
  auto batch = asio::co_spawn(net::io_executor(), client->call_many(2 * PIPELINE_TURN, request, take),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto done = batch.get();
  ASSERT_FALSE(done.has_value());
  EXPECT_LT(taken, 2 * PIPELINE_TURN);
  // The close is carried out on the io thread, just after.
  for (int i = 0; i < 100 && !client->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(client->is_closed());
  auto after = net::block_on(stat(client, object_key(1)));
  EXPECT_FALSE(after.has_value());
}

TEST_F(PipelineTest, AReplyOfTheWrongKindFailsTheBatchAsStatWould) {
  auto client = open();
  // Exchange 300 asks for a listing: its ListOk is no StatOk.
  KelvoClient::RequestAt request = [](std::size_t i) -> Message {
    if (i == 300) return msg::List{"admin/", std::nullopt};
    return msg::Stat{object_key(i % OBJECTS)};
  };
  std::size_t taken = 0;
  KelvoClient::TakeReply take = [&](std::size_t, Message reply) -> ClientResult<void> {
    if (!std::holds_alternative<msg::StatOk>(reply)) return std::unexpected(ClientError::unexpected(reply));
    ++taken;
    return {};
  };
  auto done = net::block_on(client->call_many(PIPELINE_TURN, request, take));
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(to_string(done.error()), HasSubstr("protocol violation: unexpected message: ListOk"));
  EXPECT_EQ(taken, 300u);  // nothing after the failure reached `take`
  EXPECT_FALSE(client->is_closed());
}

}  // namespace
}  // namespace kelvo
