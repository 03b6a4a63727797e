// The scripted test server does what its script says, serves chunks and records what it saw.
#include "tests/support/scripted_server.h"

#include "core/net/message_stream.h"
#include "tests/support/stream_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives the same text as the server's describe, so expected strings can be written in debug_string
// form.
std::string text_of(const std::expected<std::optional<Message>, NetError>& received) {
  if (!received) return to_string(received.error());
  return *received ? debug_string(**received) : "end of stream";
}

class ScriptedServerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh PKI and server, so queued scripts and recorded state never carry over
  // between tests.
  void SetUp() override {
    pki_ = TestPki::make();
    server_ = std::make_unique<ScriptedServer>(*pki_);
  }
  std::shared_ptr<net::Connection> connect() {
    // On failure it returns nullptr after EXPECT_TRUE records the failure, so the test's
    // ASSERT_TRUE stops it.
    auto connection = run(test::connect(pki_->client_options(), server_->address()));
    EXPECT_TRUE(connection.has_value());
    return connection ? *connection : nullptr;
  }
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(ScriptedServerTest, ControlStreamFollowsTheScriptAndRecordsMismatches) {
  // The third Stat the client sends differs from the scripted one, so the script fails there and
  // its finish never runs.
  server_->add_connection(
      {.control = Script()
                      .expect<msg::Hello>()
                      .reply(msg::HelloAck{.version = 0, .capabilities = {"identity=ada"}, .parallelism = 4})
                      .expect(msg::Stat{.key = "k"})
                      .reply(msg::Error{.code = 404, .message = "no such key"})
                      .expect(msg::Stat{.key = "other"})
                      .finish()});
  auto connection = connect();
  ASSERT_TRUE(connection);
  auto seen = run([](std::shared_ptr<net::Connection> connection) -> asio::awaitable<std::vector<std::string>> {
    auto control = co_await connection->open_stream();
    std::vector<std::string> seen;
    const Message requests[] = {msg::Hello{.version = 0, .capabilities = {}, .parallelism = 16, .auth = {1}},
                                msg::Stat{.key = "k"}, msg::Stat{.key = "wrong"}};
    for (const auto& request : requests) {
      co_await send_message(*control, request);
      seen.push_back(text_of(co_await recv_message(*control)));
    }
    co_return seen;
  }(connection));
  EXPECT_THAT(seen, ElementsAre(R"(HelloAck { version: 0, capabilities: ["identity=ada"], parallelism: 4 })",
                                R"(Error { code: 404, message: "no such key" })",
                                "i/o: stream reset by peer: error 0"));  // the script ended at the failure
  EXPECT_THAT(server_->failures(),
              ElementsAre(R"(control stream: expected Stat { key: "other" }, got Stat { key: "wrong" })"));
  // All three requests are recorded, the mismatching one included, because recording happens
  // before the check.
  EXPECT_EQ(server_->received().size(), 3u);
  EXPECT_EQ(server_->connections(), 1);
}

// download fetches the chunk named `hash` with ChunkGet, the standard way.
asio::awaitable<std::vector<std::uint8_t>> download(std::shared_ptr<net::Connection> connection, ChunkHash hash) {
  auto stream = co_await connection->open_stream();
  Message get = msg::ChunkGet{.hash = hash};
  co_await send_message(*stream, get);
  (void)stream->finish();
  // The header is read whole; if it does not decode, the body length falls back to 0.
  std::vector<std::uint8_t> header(CHUNK_HEADER_LEN);
  co_await stream->read_exact(header);
  auto decoded = decode_chunk_header(header);
  std::vector<std::uint8_t> bytes(decoded ? decoded->len : 0);
  co_await stream->read_exact(bytes);
  co_return bytes;
}

// upload sends `bytes` as a chunk and returns the server's answer.
asio::awaitable<std::string> upload(std::shared_ptr<net::Connection> connection, std::vector<std::uint8_t> bytes) {
  auto stream = co_await connection->open_stream();
  auto header = encode_chunk_header(hash_chunk(bytes), bytes.size());
  co_await stream->write_all(header);
  co_await stream->write_all(bytes);
  (void)stream->finish();
  co_return text_of(co_await recv_message(*stream));
}

asio::awaitable<std::pair<std::vector<std::uint8_t>, std::string>> download_and_upload(
    std::shared_ptr<net::Connection> connection, std::vector<std::uint8_t> chunk, std::vector<std::uint8_t> other) {
  // Opening this stream first gives the next two streams ids 4 and 8; with no script queued, both
  // get the standard chunk service.
  auto control = co_await connection->open_stream();  // opened first, never used here
  auto downloaded = co_await download(connection, hash_chunk(chunk));
  auto answer = co_await upload(connection, other);
  co_return std::make_pair(std::move(downloaded), std::move(answer));
}

TEST_F(ScriptedServerTest, ServesChunksTheStandardWay) {
  std::vector<std::uint8_t> chunk(100'000, 7);
  std::vector<std::uint8_t> other(5000, 9);
  server_->add_chunk(chunk);
  auto connection = connect();
  ASSERT_TRUE(connection);
  auto [downloaded, ack] = run(download_and_upload(connection, chunk, other));
  EXPECT_EQ(downloaded, chunk);
  // The upload is answered with the standard ack, class Durable, for the uploaded chunk's hash.
  EXPECT_EQ(ack, "ChunkAck { hash: ChunkHash(" + hash_chunk(other).to_hex() + "), class: Durable }");
  EXPECT_EQ(server_->uploads().at(hash_chunk(other)), other);
  EXPECT_THAT(server_->failures(), IsEmpty());
}

TEST_F(ScriptedServerTest, ScriptedChunkStreamsAndClosing) {
  // The control script stalls until the connection ends, so the control stream stays open while
  // the two chunk scripts run.
  server_->add_connection(
      {.control = Script().stall(), .chunk_streams = {Script().reset(7), Script().close_connection(3)}});
  auto connection = connect();
  ASSERT_TRUE(connection);
  auto texts = run([](std::shared_ptr<net::Connection> connection) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    const std::uint8_t byte = 1;
    auto control = co_await connection->open_stream();
    // In QUIC a peer learns of a stream only when data arrives on it, so one byte is written to
    // make each stream reach accept_stream.
    co_await control->write_all(std::span(&byte, 1));
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await connection->open_stream();
      co_await stream->write_all(std::span(&byte, 1));
      // The first chunk stream reads a reset with code 7; on the second, the script closes the
      // whole connection, so the read sees the connection lost.
      texts.push_back(text_of(co_await recv_message(*stream)));
    }
    // wait_closed then reports close code 3, sent by the second chunk script.
    texts.push_back((co_await connection->wait_closed()).text);
    co_return texts;
  }(connection));
  EXPECT_THAT(texts, ElementsAre("i/o: stream reset by peer: error 7", "i/o: connection lost",
                                 "connection closed by peer: error 3"));
}

}  // namespace
}  // namespace kelvo::test
