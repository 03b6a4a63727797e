// The client session against a scripted server: sign-in, calls and their failures.
#include <gmock/gmock.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/client/operations.h"
#include "tests/core/client/scripted.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using SessionTest = ScriptedTest;

// The script checks that the Hello carries version 0, no capabilities, parallelism 16 and exactly
// this auth blob. The reply's parallelism of 0 still leaves the client with 1, and the identity,
// token, home and admin role come from its capabilities.
TEST_F(SessionTest, HelloCarriesTheCredentialAndGrantsAreRead) {
  auto auth = login_auth("ada@x.ch", "secret");
  auto client = connect(
      {.control = Script()
                      .expect(msg::Hello{.version = 0, .capabilities = {}, .parallelism = 16, .auth = auth})
                      .reply(msg::HelloAck{.version = 3,
                                           .capabilities = {"identity=ada@x.ch", "token=t", "role=admin", "home=ada"},
                                           .parallelism = 0})},
      auth);
  ASSERT_TRUE(client.has_value()) << to_string(client.error());
  EXPECT_EQ((*client)->identity(), "ada@x.ch");
  EXPECT_EQ((*client)->token(), "t");
  EXPECT_EQ((*client)->home(), "ada");
  EXPECT_TRUE((*client)->is_admin());
  EXPECT_EQ((*client)->parallelism(), 1);
  EXPECT_THAT(server->failures(), IsEmpty());
}

TEST_F(SessionTest, SignInFailures) {
  struct Case {
    const char* name;
    Script control;
    std::string text;  // prefix of the error text
  };
  // Each way sign-in can fail maps to its own text: a refusal, a reply other than HelloAck, a
  // finished or reset stream, a closed connection, a frame that does not decode, and a declared
  // length over the limit. Only prefixes are compared because some texts end with details from the
  // transport or decoder.
  const Case cases[] = {
      {"refused", Script().expect<msg::Hello>().reply(msg::Error{.code = 401, .message = "bad credentials"}),
       "server error 401: bad credentials"},
      {"wrong reply", Script().expect<msg::Hello>().reply(msg::Ack{.class_ = DurabilityClass::Wal}),
       "protocol violation: unexpected message: Ack { class: Wal }"},
      {"stream finished", Script().expect<msg::Hello>().finish(), "stream closed"},
      {"stream reset", Script().expect<msg::Hello>().reset(7), "i/o: stream reset by peer: error 7"},
      {"connection closed", Script().expect<msg::Hello>().close_connection(), "i/o: "},
      {"undecodable reply", Script().expect<msg::Hello>().raw({2, 0, 0, 0, 0, 22}),
       "frame error: malformed frame body: "},
      {"oversized reply", Script().expect<msg::Hello>().raw({1, 0, 0, 1}),
       "wire error: declared length 16777217 exceeds limit"},
  };
  for (const Case& c : cases) {
    // Every case runs on the same scripted server, each on a new connection with its own script.
    auto client = connect({.control = c.control});
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_THAT(to_string(client.error()), StartsWith(c.text)) << c.name;
  }
}

TEST_F(SessionTest, CallFailuresAndRecovery) {
  // The undecodable reply to a is a complete frame, so the reply to b still pairs with b; only a
  // stream end makes later calls fail.
  auto client = session({.control = signed_in()
                                        .expect(msg::Stat{.key = "a"})
                                        .raw({2, 0, 0, 0, 0, 22})  // complete but undecodable: the stream stays in step
                                        .expect(msg::Stat{.key = "b"})
                                        .reply(msg::StatOk{.size = 5, .mtime = 0, .class_ = DurabilityClass::Cached})
                                        .expect(msg::Stat{.key = "c"})
                                        .finish()});
  ASSERT_TRUE(client);
  auto a = net::block_on(stat(client, "a"));
  EXPECT_THAT(error_text(a), StartsWith("frame error: malformed frame body: "));
  auto b = net::block_on(stat(client, "b"));
  ASSERT_TRUE(b.has_value()) << error_text(b);
  EXPECT_EQ(b->size, 5u);
  // Once the server finishes the control stream, a call fails with exactly "stream closed".
  EXPECT_EQ(error_text(net::block_on(stat(client, "c"))), "stream closed");
}

TEST_F(SessionTest, ConcurrentCallsArePairedWithTheirReplies) {
  // The reply to the first call is held back 100 ms, and the second call starts 20 ms after the
  // first. Each must still get the reply to its own request, telling them apart by size.
  auto client = session({.control = signed_in()
                                        .expect(msg::Stat{.key = "first"})
                                        .stall(std::chrono::milliseconds(100))
                                        .reply(msg::StatOk{.size = 1, .mtime = 0, .class_ = DurabilityClass::Cached})
                                        .expect(msg::Stat{.key = "second"})
                                        .reply(msg::StatOk{.size = 2, .mtime = 0, .class_ = DurabilityClass::Cached})});
  ASSERT_TRUE(client);
  auto first = asio::co_spawn(net::io_executor(), stat(client, "first"), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = asio::co_spawn(net::io_executor(), stat(client, "second"), asio::use_future);
  EXPECT_EQ(first.get()->size, 1u);
  EXPECT_EQ(second.get()->size, 2u);
  EXPECT_THAT(server->failures(), IsEmpty());
}

// A call whose caller gives up after its request went out leaves the control stream out of step:
// the session closes the connection so that no later call can take that reply.
TEST_F(SessionTest, AbandonedCallClosesTheConnection) {
  // The 300 ms stall keeps the reply owed when the cancellation comes at about 50 ms.
  auto client = session({.control = signed_in()
                                        .expect<msg::Stat>()
                                        .stall(std::chrono::milliseconds(300))
                                        .reply(msg::StatOk{.size = 1, .mtime = 0, .class_ = DurabilityClass::Cached})});
  ASSERT_TRUE(client);
  asio::cancellation_signal cancel;
  auto pending = asio::co_spawn(net::io_executor(), stat(client, "k"),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The signal is emitted on the io executor, where the call runs, rather than from the test
  // thread.
  asio::post(net::io_executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(pending.get().has_value());
  // The close happens on the io thread after the cancelled call returns, so the test polls for up
  // to about one second.
  for (int i = 0; i < 100 && !client->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(client->is_closed());
  // A closed session fails later calls instead of letting one read the stale reply.
  EXPECT_FALSE(net::block_on(stat(client, "k")).has_value());
}

}  // namespace
}  // namespace kelvo::test
