// Messages on real QUIC streams: the length-prefixed layout, the size limit on both sides, end
// of stream and the error texts.
#include "core/net/message_stream.h"

#include "tests/support/stream_server.h"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

// The largest single allocation made while `watching` is set, to see what a declared length
// alone makes the receiver allocate.
namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

void* operator new(std::size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kelvo {
namespace {

using net::Stream;
using test::run;
using Bytes = std::vector<std::uint8_t>;

// A frame of AdminReply{json} is 1 (version) + 1 (index) + 4 (length varint) + json bytes.
Message reply_with_frame_size(std::size_t frame_size) {
  return msg::AdminReply{.json = std::string(frame_size - 6, 'a')};
}

std::string text_of(const std::expected<std::optional<Message>, NetError>& received) {
  if (!received) return to_string(received.error());
  return *received ? debug_string(**received) : "end of stream";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The server's scripts; the first byte the client sends picks one.

// report_raw answers with the raw bytes that follow, up to the end of the stream, as hex.
asio::awaitable<void> report_raw(Stream& stream) {
  Bytes all;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  std::string hex;
  for (auto b : all) hex += std::string{"0123456789ABCDEF"[b >> 4], "0123456789ABCDEF"[b & 15], ' '};
  // g++ 12 destroys an aggregate temporary of a co_await expression twice: name it first.
  Message reply = msg::AdminReply{.json = hex};
  co_await send_message(stream, reply);
}

asio::awaitable<void> write_raw(Stream& stream, Bytes bytes) { co_await stream.write_all(bytes); }

// reset_after_message sends one message, gives the reader time to take it (a reset drops what
// it has not taken yet), then resets.
asio::awaitable<void> reset_after_message(Stream& stream) {
  Message stat = msg::Stat{.key = "x"};
  co_await send_message(stream, stat);
  co_await sleep_for(std::chrono::milliseconds(100));
  stream.reset(3);
}

asio::awaitable<void> echo_messages(Stream& stream) {
  for (;;) {
    auto message = co_await recv_message(stream);
    if (!message || !*message) break;
    co_await send_message(stream, **message);
  }
}

asio::awaitable<void> raw_server(Stream stream) {
  std::uint8_t script = 0;
  if (!co_await stream.read_exact(std::span(&script, 1))) co_return;
  if (script == 1) co_await report_raw(stream);
  const Bytes prefix_cut_short{5, 0};
  const Bytes zero_length{0, 0, 0, 0};
  const Bytes over_the_limit{0x01, 0x00, 0x00, 0x01, 0x00, 0x06, 0x02};  // 16,777,217, then an Ack
  Bytes at_the_limit_cut_short{0x00, 0x00, 0x00, 0x01};                  // 16,777,216, then 100 bytes
  at_the_limit_cut_short.resize(4 + 100, 0x61);
  if (script == 2) co_await write_raw(stream, prefix_cut_short);
  if (script == 3) co_await write_raw(stream, zero_length);
  if (script == 4) co_await write_raw(stream, over_the_limit);
  if (script == 5) co_await reset_after_message(stream);
  if (script == 6) co_await echo_messages(stream);
  if (script == 7) co_await write_raw(stream, at_the_limit_cut_short);
  (void)stream.finish();
}

class MessageStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = test::TestPki::make();
    server_ = test::StreamServer::start(pki_->server_options(), raw_server);
    auto connection = run(test::connect(pki_->client_options(), server_->address()));
    ASSERT_TRUE(connection.has_value()) << connection.error().text;
    connection_ = *connection;
  }

  // script opens a stream and asks the server for `script`.
  asio::awaitable<Stream> script(std::uint8_t number) {
    auto stream = co_await connection_->open_stream();
    co_await stream->write_all(std::span(&number, 1));
    co_return std::move(*stream);
  }

  std::unique_ptr<test::TestPki> pki_;
  std::unique_ptr<test::StreamServer> server_;
  std::shared_ptr<net::Connection> connection_;
};

TEST_F(MessageStreamTest, StatIsWrittenAsLengthThenFrame) {
  auto seen = run([this]() -> asio::awaitable<std::string> {
    Stream stream = co_await script(1);
    Message stat = msg::Stat{.key = "a/b"};
    co_await send_message(stream, stat);
    (void)stream.finish();
    co_return text_of(co_await recv_message(stream));
  }());
  EXPECT_EQ(seen, R"(AdminReply { json: "06 00 00 00 00 0B 03 61 2F 62 " })");
}

TEST_F(MessageStreamTest, MessagesThenEndOfStream) {
  auto seen = run([this]() -> asio::awaitable<std::vector<std::string>> {
    Stream stream = co_await script(6);
    const Message sent[] = {msg::Stat{.key = "a/b"}, msg::List{.prefix = "", .cursor = std::nullopt},
                            msg::Error{.code = 404, .message = "x"}};
    for (const auto& message : sent) co_await send_message(stream, message);
    (void)stream.finish();
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(text_of(co_await recv_message(stream)));
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{R"(Stat { key: "a/b" })", "List { prefix: \"\", cursor: None }",
                                            R"(Error { code: 404, message: "x" })", "end of stream", "end of stream"}));
}

TEST_F(MessageStreamTest, FrameOfExactlyTheLimitTravels) {
  auto seen = run([this]() -> asio::awaitable<std::string> {
    Stream stream = co_await script(6);
    Message big = reply_with_frame_size(MAX_FRAME_LEN);
    EXPECT_EQ(encode_frame(big).size(), 16'777'216u);
    if (auto sent = co_await send_message(stream, big); !sent) co_return to_string(sent.error());
    auto back = co_await recv_message(stream);
    if (!back) co_return to_string(back.error());
    co_return *back&&** back == big ? "same" : "different";
  }());
  EXPECT_EQ(seen, "same");
}

TEST_F(MessageStreamTest, FrameAboveTheLimitIsRefusedOnBothSides) {
  auto [sent_text, written, received_text] =
      run([this]() -> asio::awaitable<std::tuple<std::string, std::string, std::string>> {
        // Sending: refused before anything is written, so the server sees a bare end of stream.
        Stream stream = co_await script(1);
        Message too_big = reply_with_frame_size(MAX_FRAME_LEN + 1);
        auto sent = co_await send_message(stream, too_big);
        (void)stream.finish();
        std::string written = text_of(co_await recv_message(stream));
        // Receiving: the server announces 16,777,217 bytes.
        Stream other = co_await script(4);
        std::string received = text_of(co_await recv_message(other));
        co_return std::tuple{sent ? "sent" : to_string(sent.error()), written, received};
      }());
  EXPECT_EQ(sent_text, "wire error: declared length 16777217 exceeds limit");
  EXPECT_EQ(written, R"(AdminReply { json: "" })");
  EXPECT_EQ(received_text, "wire error: declared length 16777217 exceeds limit");
}

// message_arrived says whether recv_message can take a message without waiting: only when the
// whole of one (within the limit) has arrived.
TEST_F(MessageStreamTest, MessageArrivedOnlyForAWholeMessageWithinTheLimit) {
  auto seen = run([this]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto wait_for_bytes = [](Stream& stream, std::size_t n) -> asio::awaitable<void> {
      for (int i = 0; i < 400 && stream.buffered() < n; ++i) co_await sleep_for(std::chrono::milliseconds(5));
    };
    auto note = [&](const char* what, bool arrived) { seen.push_back(std::string(what) + (arrived ? " yes" : " no")); };

    Stream echo = co_await script(6);
    note("nothing yet", message_arrived(echo));
    std::vector<std::uint8_t> two;
    Message a = msg::Stat{.key = "a"};
    Message b = msg::Stat{.key = "bb"};
    (void)append_message(two, a);
    (void)append_message(two, b);
    co_await send_encoded(echo, two);
    co_await wait_for_bytes(echo, two.size());
    note("two echoed", message_arrived(echo));
    seen.push_back(text_of(co_await recv_message(echo)));
    note("one left", message_arrived(echo));
    seen.push_back(text_of(co_await recv_message(echo)));
    note("all read", message_arrived(echo));

    Stream cut = co_await script(7);  // a frame of the largest size, 100 bytes of it sent
    co_await wait_for_bytes(cut, 104);
    note("frame cut short", message_arrived(cut));
    Stream over = co_await script(4);  // a length above the limit, then an Ack
    co_await wait_for_bytes(over, 7);
    note("above the limit", message_arrived(over));
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"nothing yet no", "two echoed yes", R"(Stat { key: "a" })", "one left yes",
                                            R"(Stat { key: "bb" })", "all read no", "frame cut short no",
                                            "above the limit no"}));
}

// A peer that declares the largest frame and sends a little of it costs the receiver about what
// it sent, not what it declared.
TEST_F(MessageStreamTest, DeclaredLengthAloneAllocatesLittle) {
  largest_allocation = 0;
  watching = true;
  auto seen = run([this]() -> asio::awaitable<std::string> {
    Stream stream = co_await script(7);
    co_return text_of(co_await recv_message(stream));
  }());
  watching = false;
  EXPECT_EQ(seen, "i/o: stream finished early (100 bytes read)");
  EXPECT_LE(largest_allocation.load(), std::size_t{1} << 20);
}

TEST_F(MessageStreamTest, BrokenStreamsSayWhy) {
  struct Case {
    const char* name;
    std::uint8_t script;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"prefix cut short", 2, {"i/o: stream finished early (2 bytes read)"}},
      {"zero length", 3, {"frame error: empty frame", "end of stream"}},
      {"reset after a message", 5, {R"(Stat { key: "x" })", "i/o: stream reset by peer: error 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = run([this](std::uint8_t number, std::size_t count) -> asio::awaitable<std::vector<std::string>> {
      Stream stream = co_await script(number);
      std::vector<std::string> seen;
      for (std::size_t i = 0; i < count; ++i) seen.push_back(text_of(co_await recv_message(stream)));
      co_return seen;
    }(c.script, c.expected.size()));
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(NetErrorTest, Texts) {
  EXPECT_EQ(to_string(NetError{NetError::Wire{WireError{WireError::TooLarge{16777217}}}}),
            "wire error: declared length 16777217 exceeds limit");
  EXPECT_EQ(to_string(NetError{NetError::Frame{FrameError{FrameError::Empty{}}}}), "frame error: empty frame");
  EXPECT_EQ(to_string(NetError{NetError::StreamClosed{}}), "stream closed");
  EXPECT_EQ(to_string(NetError{NetError::Io{"connection lost"}}), "i/o: connection lost");
  EXPECT_EQ(to_string(io_error(net::StreamError{net::StreamError::Kind::FinishedEarly, 2})),
            "i/o: stream finished early (2 bytes read)");
}

}  // namespace
}  // namespace kelvo
