// Streams over real QUIC on loopback: byte round trips, parallel streams, flow control and the
// failure texts of stream reads and writes.
#include "core/net/stream.h"

#include "tests/support/stream_server.h"

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include <numeric>

namespace kelvo::net {
namespace {

using test::run;
using Bytes = std::vector<std::uint8_t>;

// i * 31 alone repeats every 256 bytes. The i >> 12 term adds one for each 4096 bytes, so with
// seed 7, byte 0 is 7 and byte 4096 is 8. Data delivered a multiple of 256 bytes off therefore
// fails the comparison.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return bytes;
}

// The wait suspends only this coroutine on a timer. The executor keeps running other coroutines
// meanwhile, which a thread sleep would block.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// read_to_end reads until the peer finishes; an error ends the read too.
asio::awaitable<std::expected<Bytes, StreamError>> read_to_end(Stream& stream) {
  Bytes all;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    // On an error the bytes gathered so far are discarded, so callers learn only the error and not
    // how far the read got.
    if (!n) co_return std::unexpected(n.error());
    // The 64 KiB buffer is never empty, so a count of 0 can only mean the peer finished.
    if (*n == 0) co_return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// echo sends back everything it reads, then finishes.
asio::awaitable<void> echo(Stream stream) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    // An error and a normal end both stop the loop. Either way finish is still attempted below.
    if (!n || *n == 0) break;
    // A failed write returns at once without finish. The stream object is then dropped unfinished.
    if (!co_await stream.write_all(std::span(buffer).first(*n))) co_return;
  }
  (void)stream.finish();
}

// round_trip writes `data` on a new stream (concurrently with reading) and returns what comes back.
asio::awaitable<std::expected<Bytes, StreamError>> round_trip(std::shared_ptr<Connection> connection,
                                                              const Bytes& data) {
  auto stream = co_await connection->open_stream();
  // Whatever made the open fail, it is reported as ConnectionLost with a count of 0.
  if (!stream) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0});
  // The stream moves into a shared_ptr so the detached writer and the reader below use one object.
  // It stays alive until both of them are done.
  auto shared = std::make_shared<Stream>(std::move(*stream));
  // g++ 12 destroys temporaries of a full-expression that contains co_await twice: keep the
  // co_await out of the spawn.
  auto executor = co_await asio::this_coro::executor;
  // Writing runs in its own coroutine so that reading drains the echo at the same time. Writing
  // everything before reading would stall once the echoed bytes filled the flow-control windows.
  asio::co_spawn(
      executor,
      [shared, &data]() -> asio::awaitable<void> {
        // finish is sent only after every byte was accepted. A failed write leaves the stream
        // unfinished, and the reader then sees an error or waits for the stream's end.
        if (co_await shared->write_all(data)) (void)shared->finish();
      },
      asio::detached);
  co_return co_await read_to_end(*shared);
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_ = test::TestPki::make(); }

  // A failed connect records a non-fatal failure and returns nullptr, so callers must ASSERT on
  // the result before using it.
  std::shared_ptr<Connection> connect_to(const test::StreamServer& server, ClientOptions options) {
    auto connection = run(test::connect(options, server.address()));
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().text);
    return connection ? *connection : nullptr;
  }
  std::shared_ptr<Connection> connect_to(const test::StreamServer& server) {
    return connect_to(server, pki_->client_options());
  }

  std::unique_ptr<test::TestPki> pki_;
};

TEST_F(StreamTest, BytesRoundTripUnchanged) {
  auto server = test::StreamServer::start(pki_->server_options(), echo);
  auto connection = connect_to(*server);
  ASSERT_TRUE(connection);
  struct Case {
    const char* name;
    std::size_t size;
  };
  // The cases are: an empty stream, where only the finish travels; one byte; 1000 bytes; 6 MiB +
  // 1, one past the server stream window named in SlowReaderBoundsTheWriter; and 16 MiB.
  for (const Case& c : {Case{"empty", 0}, Case{"one byte", 1}, Case{"one packet", 1000},
                        Case{"window boundary", 6 * 1024 * 1024 + 1}, Case{"16 MiB", 16 * 1024 * 1024}}) {
    SCOPED_TRACE(c.name);
    Bytes data = pattern(c.size, 7);
    auto back = run(round_trip(connection, data));
    ASSERT_TRUE(back.has_value()) << to_string(back.error());
    // EXPECT_TRUE on == keeps gtest from printing megabytes of both vectors when they differ.
    EXPECT_TRUE(*back == data);
  }
}

TEST_F(StreamTest, ManyStreamsInParallel) {
  auto server = test::StreamServer::start(pki_->server_options(), echo);
  auto connection = connect_to(*server);
  ASSERT_TRUE(connection);
  // Forty echo round trips run at once on one connection. Each uses size 256 KiB + i and seed i,
  // so bytes crossing from one stream to another would show.
  constexpr int STREAMS = 40;
  auto results = run([](std::shared_ptr<Connection> connection) -> asio::awaitable<int> {
    auto done = std::make_shared<int>(0);
    auto good = std::make_shared<int>(0);
    auto executor = co_await asio::this_coro::executor;
    // The one-hour timer is not meant to expire. The last round trip to finish cancels it, and
    // that wakes the wait below.
    asio::steady_timer all_done(executor, std::chrono::hours(1));
    for (int i = 0; i < STREAMS; ++i) {
      asio::co_spawn(
          executor,
          [connection, i, done, good, &all_done]() -> asio::awaitable<void> {
            Bytes data = pattern(256 * 1024 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
            auto back = co_await round_trip(connection, data);
            if (back && *back == data) ++*good;
            // done counts failed round trips too, so the wait ends whether or not every stream
            // succeeded. good counts only exact echoes.
            if (++*done == STREAMS) all_done.cancel();
          },
          asio::detached);
    }
    // as_tuple hands the cancellation back as an error code instead of throwing it out of the
    // coroutine.
    co_await all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return *good;
  }(connection));
  EXPECT_EQ(results, STREAMS);
}

TEST_F(StreamTest, MoreStreamsThanTheServerAllowsWaitForOneToClose) {
  auto options = pki_->server_options();
  // With only two streams allowed, six round trips in a row succeed only if open_stream waits for
  // a closed stream's allowance instead of failing.
  options.max_streams = 2;
  auto server = test::StreamServer::start(options, echo);
  auto connection = connect_to(*server);
  ASSERT_TRUE(connection);
  auto good = run([](std::shared_ptr<Connection> connection) -> asio::awaitable<int> {
    int good = 0;
    for (int i = 0; i < 6; ++i) {
      Bytes data = pattern(1000, static_cast<std::uint8_t>(i));
      auto back = co_await round_trip(connection, data);
      if (back && *back == data) ++good;
    }
    co_return good;
  }(connection));
  EXPECT_EQ(good, 6);
}

TEST_F(StreamTest, SlowReaderBoundsTheWriter) {
  // The timer holds the server handler before its first read until gate->cancel() below. It is
  // created on io_executor so both sides can use it.
  auto gate = std::make_shared<asio::steady_timer>(io_executor(), std::chrono::hours(1));
  auto server = test::StreamServer::start(pki_->server_options(), [gate](Stream stream) -> asio::awaitable<void> {
    // Read nothing until the client has pushed as far as it can, then everything.
    co_await gate->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto all = co_await read_to_end(stream);
    std::uint64_t size = all ? all->size() : 0;
    // The count goes out as the raw 8 bytes of a uint64_t. The client reads it into the same type
    // on the same machine, so byte order agrees.
    co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(&size), sizeof(size)));
    (void)stream.finish();
  });
  auto client_options = pki_->client_options();
  // A 256 KiB send buffer, together with the server's stream window, is the bound checked below.
  client_options.send_buffer = 256 * 1024;
  auto connection = connect_to(*server, client_options);
  ASSERT_TRUE(connection);

  constexpr std::size_t TOTAL = 64 * 1024 * 1024;
  constexpr std::size_t PIECE = 64 * 1024;
  auto written = std::make_shared<std::size_t>(0);
  auto [bounded, received] =
      run([](std::shared_ptr<Connection> connection, std::shared_ptr<std::size_t> written,
             std::shared_ptr<asio::steady_timer> gate) -> asio::awaitable<std::pair<std::size_t, std::uint64_t>> {
        auto opened = co_await connection->open_stream();
        auto stream = std::make_shared<Stream>(std::move(*opened));
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [stream, written]() -> asio::awaitable<void> {
              Bytes piece = pattern(PIECE, 1);
              // written grows only after a whole 64 KiB piece was accepted. Writing stops at 64
              // MiB, and then the writer finishes.
              while (*written < TOTAL) {
                if (!co_await stream->write_all(piece)) co_return;
                *written += PIECE;
              }
              (void)stream->finish();
            },
            asio::detached);
        // After 500 ms the writer should be stuck on flow control, since the server reads nothing
        // yet. bounded takes a snapshot of how far it got.
        co_await sleep_for(std::chrono::milliseconds(500));
        std::size_t bounded = *written;
        gate->cancel();
        std::uint64_t size = 0;
        auto read = co_await stream->read_exact(std::span(reinterpret_cast<std::uint8_t*>(&size), sizeof(size)));
        // A failed read yields 0, which fails the equality check against TOTAL.
        co_return std::pair{bounded, read ? size : 0};
      }(connection, written, gate));
  // The server's stream window (6 MiB) plus our send buffer, give or take one piece.
  EXPECT_LE(bounded, 6 * 1024 * 1024 + 256 * 1024 + PIECE);
  // bounded above zero shows the writer made progress before it blocked, not that it never
  // started.
  EXPECT_GT(bounded, 0u);
  EXPECT_EQ(received, TOTAL);
}

TEST_F(StreamTest, ConsumedDataReturnsConnectionCredit) {
  // Several times the connection window crosses the connection, on streams read fully, read
  // partly and dropped: credit must come back in every case or the transfer stalls.
  auto server_options = pki_->server_options();
  // A 1 MiB connection window and a 512 KiB stream window, against 12 streams of 400 KiB each
  // (about 4.7 MiB), make the connection window run out several times.
  server_options.connection_window = 1024 * 1024;
  server_options.stream_window = 512 * 1024;
  auto server = test::StreamServer::start(server_options, [](Stream stream) -> asio::awaitable<void> {
    std::uint8_t mode = 0;
    if (!co_await stream.read_exact(std::span(&mode, 1))) co_return;
    // Mode 1 returns without reading, so the stream's unread bytes are dropped with it. Later
    // streams then still need their connection credit.
    if (mode == 1) co_return;  // drop the stream with its data unread
    auto all = co_await read_to_end(stream);
    std::uint64_t size = all ? all->size() : 0;
    co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(&size), sizeof(size)));
    (void)stream.finish();
  });
  auto connection = connect_to(*server);
  ASSERT_TRUE(connection);
  auto ok = run([](std::shared_ptr<Connection> connection) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 12; ++i) {
      // i % 3 == 1 selects i = 1, 4, 7 and 10. Those four streams are dropped and the other eight
      // are read fully.
      std::uint8_t mode = i % 3 == 1 ? 1 : 0;
      auto stream = co_await connection->open_stream();
      if (!stream) co_return ok;
      Bytes data = pattern(400 * 1024, static_cast<std::uint8_t>(i));
      co_await stream->write_all(std::span(&mode, 1));
      // For a dropped stream this write may fail or complete. Its result is used only to decide
      // whether to finish.
      auto written = co_await stream->write_all(data);
      if (mode == 1) {
        // The server stops reading: our write fails or completes; either way nothing hangs.
        ++ok;
        continue;
      }
      if (written) (void)stream->finish();
      std::uint64_t size = 0;
      if (co_await stream->read_exact(std::span(reinterpret_cast<std::uint8_t*>(&size), sizeof(size))) &&
          size == data.size()) {
        ++ok;
      }
    }
    co_return ok;
  }(connection));
  EXPECT_EQ(ok, 12);
}

// A table of what the server does and what the client's read or write then says.
TEST_F(StreamTest, FailureTexts) {
  struct Case {
    const char* name;
    std::uint8_t server_action;  // what the server does once it got the client's first byte
    bool client_writes;          // the client then writes (else it reads 8 bytes)
    const char* expected;
  };
  const Case cases[] = {
      {"finished early", 1, false, "stream finished early (2 bytes read)"},
      {"reset by peer", 2, false, "stream reset by peer: error 7"},
      {"sending stopped by peer", 3, true, "sending stopped by peer: error 9"},
      {"connection lost", 4, false, "connection lost"},
      {"finished before the first byte", 5, false, "stream finished early (0 bytes read)"},
  };
  auto server = test::StreamServer::start(pki_->server_options(), [](Stream stream) -> asio::awaitable<void> {
    std::uint8_t action = 0;
    if (!co_await stream.read_exact(std::span(&action, 1))) co_return;
    const std::uint8_t two[2] = {1, 2};
    switch (action) {
      case 1:
        co_await stream.write_all(two);
        (void)stream.finish();
        break;
      case 2:
        co_await stream.write_all(two);
        // The two bytes are written before the reset. The client's 8-byte read therefore reports
        // the reset rather than an early finish.
        stream.reset(7);
        break;
      case 3:
        // stop_sending(9) tells the client to stop writing. The client's write loop below runs
        // until a write fails with that code.
        stream.stop_sending(9);
        (void)stream.finish();
        break;
      case 4:
        break;  // the client closes the connection itself
      case 5:
        (void)stream.finish();
        break;
    }
    co_await sleep_for(std::chrono::seconds(2));  // keep the stream until the client has looked
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a new connection because case 4 closes its own.
    auto connection = connect_to(*server);
    ASSERT_TRUE(connection);
    auto text = run([](std::shared_ptr<Connection> connection, Case c) -> asio::awaitable<std::string> {
      auto stream = co_await connection->open_stream();
      if (!stream) co_return "no stream";
      co_await stream->write_all(std::span(&c.server_action, 1));
      // The 50 ms pause gives the action byte time to be sent before the connection closes.
      if (c.server_action == 4) {
        co_await sleep_for(std::chrono::milliseconds(50));
        connection->close();
      }
      if (c.client_writes) {
        Bytes data = pattern(64 * 1024, 3);
        // The peer's stop may arrive after some writes have already succeeded, so writing goes on
        // until one fails. 1000 writes with 5 ms pauses allow about 5 s.
        for (int i = 0; i < 1000; ++i) {
          auto written = co_await stream->write_all(data);
          if (!written) co_return to_string(written.error());
          co_await sleep_for(std::chrono::milliseconds(5));
        }
        co_return "writes never failed";
      }
      std::array<std::uint8_t, 8> buffer;
      // Asking for exactly 8 bytes makes the 2 that case 1 sends, and the 0 that case 5 sends, end
      // as early finishes with those counts.
      auto read = co_await stream->read_exact(buffer);
      co_return read ? "read succeeded" : to_string(read.error());
    }(connection, c));
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(StreamTest, LocalMisuseSaysClosedStream) {
  auto server = test::StreamServer::start(pki_->server_options(), echo);
  auto connection = connect_to(*server);
  ASSERT_TRUE(connection);
  auto texts = run([](std::shared_ptr<Connection> connection) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto stream = co_await connection->open_stream();
    (void)stream->finish();
    const std::uint8_t byte = 1;
    auto written = co_await stream->write_all(std::span(&byte, 1));
    texts.push_back(written ? "ok" : to_string(written.error()));
    auto finished = stream->finish();
    texts.push_back(finished ? "ok" : to_string(finished.error()));
    // After stop_sending the read side is closed locally. read_some fails at once instead of
    // waiting for the echo.
    stream->stop_sending(0);
    std::array<std::uint8_t, 1> buffer;
    auto read = co_await stream->read_some(buffer);
    texts.push_back(read ? "ok" : to_string(read.error()));
    // A default-constructed Stream has no connection behind it, and reading it gives the same
    // text.
    Stream empty;
    auto empty_read = co_await empty.read_some(buffer);
    texts.push_back(empty_read ? "ok" : to_string(empty_read.error()));
    co_return texts;
  }(connection));
  EXPECT_EQ(texts, (std::vector<std::string>{"closed stream", "closed stream", "closed stream", "closed stream"}));
}

TEST_F(StreamTest, DroppingAnOpenStreamResetsIt) {
  // The promise is shared because the handler runs on the io thread while the test thread waits on
  // its future.
  auto seen = std::make_shared<std::promise<std::string>>();
  auto server = test::StreamServer::start(pki_->server_options(), [seen](Stream stream) -> asio::awaitable<void> {
    std::array<std::uint8_t, 8> buffer;
    // Only 3 of the 8 requested bytes ever come, so this read can end only through the client's
    // reset.
    auto read = co_await stream.read_exact(buffer);
    seen->set_value(read ? "read succeeded" : to_string(read.error()));
  });
  auto connection = connect_to(*server);
  ASSERT_TRUE(connection);
  run([](std::shared_ptr<Connection> connection) -> asio::awaitable<void> {
    auto stream = co_await connection->open_stream();
    const std::uint8_t three[3] = {1, 2, 3};
    co_await stream->write_all(three);
  }(connection));  // the stream goes here, neither finished nor read
  auto future = seen->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Error code 0 is what the peer sees when a stream is dropped while neither finished nor read.
  EXPECT_EQ(future.get(), "stream reset by peer: error 0");
}

// A caller cancelled while it was between two waits (not suspended in any of them) must not be
// kept waiting by the next one: a read for data that never comes and a stream the server never
// allows both end at once.
TEST_F(StreamTest, CancellationBetweenWaitsIsNotLost) {
  ServerOptions options = pki_->server_options();
  // With one stream allowed and the first never closed, the second open_stream below can end only
  // through cancellation.
  options.max_streams = 1;
  auto server = test::StreamServer::start(options, [](Stream stream) -> asio::awaitable<void> {
    co_await read_to_end(stream);  // never answers
  });
  auto connection = connect_to(*server);
  ASSERT_TRUE(connection);
  asio::cancellation_signal cancel;
  auto texts = asio::co_spawn(
      io_executor(),
      [](std::shared_ptr<Connection> connection,
         asio::cancellation_signal& cancel) -> asio::awaitable<std::vector<std::string>> {
        // With throw_if_cancelled(false), cancellation comes back as error results instead of
        // being thrown at the next co_await, so the texts can record it.
        co_await asio::this_coro::throw_if_cancelled(false);  // as the client's operations do
        auto stream = co_await connection->open_stream();
        const std::uint8_t one[1] = {1};
        co_await stream->write_all(one);
        cancel.emit(asio::cancellation_type::terminal);  // while this coroutine runs: only recorded
        std::vector<std::string> texts;
        std::array<std::uint8_t, 8> buffer;
        // The server never writes, so only the recorded cancellation can end this read.
        auto read = co_await stream->read_some(buffer);
        texts.push_back(read ? "read " + std::to_string(*read) : to_string(read.error()));
        auto second = co_await connection->open_stream();  // the server allows one stream only
        texts.push_back(second ? "opened" : second.error().text);
        co_return texts;
      }(connection, cancel),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The 5 s limit turns a lost cancellation into a failed assertion instead of a hung test.
  ASSERT_EQ(texts.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a cancelled caller is still waiting";
  // Both waits must fail, which shows that the one recorded cancellation reaches every later wait
  // and not just the first.
  EXPECT_EQ(texts.get(), (std::vector<std::string>{"operation cancelled", "operation cancelled"}));
}

TEST_F(StreamTest, FinishedDataIsDeliveredAfterTheWriterDropsItsStream) {
  auto server = test::StreamServer::start(pki_->server_options(), [](Stream stream) -> asio::awaitable<void> {
    // The handler finishes and returns at once, so the stream object is gone while much of the 3
    // MiB may still be unsent.
    Bytes data = pattern(3 * 1024 * 1024, 5);
    co_await stream.write_all(data);
    (void)stream.finish();
  });  // the handler returns at once: the stream object is dropped while data is in flight
  auto connection = connect_to(*server);
  ASSERT_TRUE(connection);
  auto back = run([](std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<Bytes, StreamError>> {
    auto stream = co_await connection->open_stream();
    const std::uint8_t byte = 0;
    // The client sends one byte before reading, because the server may not see a stream that
    // carries no data.
    co_await stream->write_all(std::span(&byte, 1));
    co_return co_await read_to_end(*stream);
  }(connection));
  ASSERT_TRUE(back.has_value()) << to_string(back.error());
  // The pattern is rebuilt with the same size and seed, since the server's copy is gone.
  EXPECT_TRUE(*back == pattern(3 * 1024 * 1024, 5));
}

}  // namespace
}  // namespace kelvo::net
