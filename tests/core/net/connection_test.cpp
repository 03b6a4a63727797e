// Connections over real QUIC on loopback: handshakes that succeed and fail (trust, names,
// application protocol), address families, limits, closing, keep-alive and idle timeout.
#include "core/net/connection.h"

#include "core/net/client_endpoint.h"
#include "core/net/listener.h"
#include "tests/support/stream_server.h"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>

#include <poll.h>
#include <sys/socket.h>

namespace kelvo::net {
namespace {

using test::run;

// Suspends on a timer from the coroutine's own executor rather than blocking a thread, so that
// executor keeps running other work during the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ping answers one byte with the same byte and finishes.
asio::awaitable<void> ping(Stream stream) {
  std::uint8_t byte = 0;
  // If the byte never arrives, the handler returns without writing anything.
  if (!co_await stream.read_exact(std::span(&byte, 1))) co_return;
  co_await stream.write_all(std::span(&byte, 1));
  (void)stream.finish();
}

// exchange sends one byte on a new stream and reads the answer; the text of what happened.
asio::awaitable<std::string> exchange(std::shared_ptr<Connection> connection) {
  auto stream = co_await connection->open_stream();
  // Each failure comes back as its text, so the tests compare one string against the expected
  // outcome, whether "ok" or a specific error.
  if (!stream) co_return stream.error().text;
  std::uint8_t byte = 42;
  if (auto written = co_await stream->write_all(std::span(&byte, 1)); !written) co_return to_string(written.error());
  std::uint8_t answer = 0;
  auto read = co_await stream->read_exact(std::span(&answer, 1));
  if (!read) co_return to_string(read.error());
  // This separates a transport that worked from a peer that echoed some other byte.
  co_return answer == 42 ? "ok" : "wrong answer";
}

// Connects using `name` as the name the server certificate is checked against, then makes one
// exchange. A connect failure's text is returned in place of the exchange result.
asio::awaitable<std::string> connect_and_exchange(ClientOptions options, asio::ip::udp::endpoint server,
                                                  std::string name) {
  auto connection = co_await test::connect(options, server, name);
  if (!connection) co_return connection.error().text;
  co_return co_await exchange(*connection);
}

class ConnectionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh test PKI, whose server and client options connect to each other
  // successfully.
  void SetUp() override { pki_ = test::TestPki::make(); }
  std::unique_ptr<test::TestPki> pki_;
};

TEST_F(ConnectionTest, ReachesServersByNameAndAddress) {
  struct Case {
    const char* bind;
    const char* connect_to;
    const char* name;
  };
  // The last case reaches a server bound to the IPv6 wildcard over IPv4, so that listener's socket
  // must accept IPv4 as well.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "localhost"},  // IPv4 server, dual-stack client
                        Case{"127.0.0.1", "127.0.0.1", "127.0.0.1"},  // IP literal checks the IP name
                        Case{"::1", "::1", "::1"}, Case{"::", "127.0.0.1", "localhost"}}) {
    SCOPED_TRACE(std::string(c.bind) + " " + c.connect_to + " " + c.name);
    auto server = test::StreamServer::start(pki_->server_options(), ping, c.bind);
    // Only the port comes from the server and the address is the case's own, so the address
    // dialled and the name checked can differ.
    asio::ip::udp::endpoint target(asio::ip::make_address(c.connect_to), server->address().port());
    EXPECT_EQ(run(connect_and_exchange(pki_->client_options(), target, c.name)), "ok");
  }
}

TEST_F(ConnectionTest, ClientSocketIsDualStack) {
  auto endpoint = client_endpoint(pki_->client_options());
  ASSERT_TRUE(endpoint.has_value());
  auto local = (*endpoint)->local();
  // An unspecified IPv6 local address, together with a real port, is what lets one client socket
  // reach both the IPv4 and the IPv6 servers above.
  EXPECT_TRUE(local.address().is_v6());
  EXPECT_TRUE(local.address().is_unspecified());
  EXPECT_NE(local.port(), 0);
}

TEST_F(ConnectionTest, HandshakeFailuresSayWhy) {
  // This second PKI certifies only other.example, so its own trusting client still fails on the
  // name localhost, not on the authority.
  auto other_pki = test::TestPki::make({"other.example"});
  struct Case {
    const char* name;
    ServerOptions server;
    ClientOptions client;
    const char* server_name;
    const char* expected;
  };
  auto plain_server = pki_->server_options();
  auto other_alpn = plain_server;
  other_alpn.alpn = "other/1";
  auto no_alpn = plain_server;
  no_alpn.alpn = "";
  auto client_without_alpn = pki_->client_options();
  client_without_alpn.alpn = "";
  // Default ClientOptions carry none of the test CA, so the test server's certificate is signed by
  // no authority this client trusts.
  ClientOptions trusting_nothing_extra;
  // "wrong IP address" still dials the server's real address, and only the name checked against
  // the certificate is 127.0.0.2. The three protocol cases tell apart a server with a different
  // protocol, a server offering none, and a client offering none.
  const Case cases[] = {
      {"unknown authority", plain_server, trusting_nothing_extra, "localhost",
       "server certificate not trusted: unknown certificate authority"},
      {"wrong name", other_pki->server_options(), other_pki->client_options(), "localhost",
       "server certificate does not match the name localhost"},
      {"wrong IP address", plain_server, pki_->client_options(), "127.0.0.2",
       "server certificate does not match the name 127.0.0.2"},
      {"server speaks another protocol", other_alpn, pki_->client_options(), "localhost",
       "server refused the application protocol kelvo/0"},
      {"server agrees on no protocol", no_alpn, pki_->client_options(), "localhost",
       "server does not offer the application protocol kelvo/0"},
      {"client offers no protocol", plain_server, client_without_alpn, "localhost",
       "server refused the application protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = test::StreamServer::start(c.server, ping);
    EXPECT_EQ(run(connect_and_exchange(c.client, server->address(), c.server_name)), c.expected);
  }
}

TEST_F(ConnectionTest, ExtraTrustFromTheEnvironment) {
  auto server = test::StreamServer::start(pki_->server_options(), ping);
  ::setenv(EXTRA_CA_ENV, pki_->ca_file().c_str(), 1);
  // ClientOptions{} brings no CA of its own, so success can only come from the file named in the
  // environment variable.
  auto trusted = run(connect_and_exchange(ClientOptions{}, server->address(), "localhost"));
  ::setenv(EXTRA_CA_ENV, "/nonexistent/ca.pem", 1);
  // An unreadable extra-CA file makes creating the client endpoint fail at once, before any
  // connection is tried.
  auto missing = client_endpoint(ClientOptions{});
  ::unsetenv(EXTRA_CA_ENV);
  // The checks come after unsetenv because the ASSERT below returns from the test early and would
  // otherwise skip the cleanup.
  EXPECT_EQ(trusted, "ok");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "KELVO_EXTRA_CA_CERTS: cannot read /nonexistent/ca.pem");
}

TEST_F(ConnectionTest, BuiltInRootsAreThePublicWebSet) {
  // The bundled root store is checked only by its size and a PEM marker, and building credentials
  // with an empty argument must still succeed.
  EXPECT_GT(builtin_roots().size(), 100'000u);
  EXPECT_NE(builtin_roots().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  EXPECT_TRUE(client_credentials("").has_value());
}

TEST_F(ConnectionTest, ClosingIsSeenByBothSides) {
  // Held by shared_ptr and captured by value, so the handler can fulfil the promise however long
  // it runs.
  auto server_saw = std::make_shared<std::promise<std::string>>();
  auto server = test::StreamServer::start_connections(
      pki_->server_options(), [server_saw](std::shared_ptr<Connection> connection) -> asio::awaitable<void> {
        if (auto stream = co_await connection->accept_stream()) co_await ping(std::move(*stream));
        auto why = co_await connection->wait_closed();
        server_saw->set_value(why.text);
      });
  auto connection = run(test::connect(pki_->client_options(), server->address()));
  ASSERT_TRUE(connection.has_value());
  EXPECT_FALSE((*connection)->is_closed());
  EXPECT_FALSE((*connection)->error().has_value());
  EXPECT_EQ(run(exchange(*connection)), "ok");
  (*connection)->close(5);
  auto why = run((*connection)->wait_closed());
  EXPECT_EQ(why.text, "connection closed");
  EXPECT_TRUE((*connection)->is_closed());
  auto future = server_saw->get_future();
  // The server learns of the close asynchronously, so the future is awaited with a five-second
  // limit instead of being read at once.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), "connection closed by peer: error 5");
  // Opening a stream after closing fails with the same text as the close.
  auto after = run([](std::shared_ptr<Connection> connection) -> asio::awaitable<std::string> {
    auto stream = co_await connection->open_stream();
    co_return stream ? "opened" : stream.error().text;
  }(*connection));
  EXPECT_EQ(after, "connection closed");
}

TEST_F(ConnectionTest, ServerRefusesConnectionsBeyondItsLimit) {
  auto options = pki_->server_options();
  options.max_connections = 1;
  auto server = test::StreamServer::start(options, ping);
  auto first = run(test::connect(pki_->client_options(), server->address()));
  ASSERT_TRUE(first.has_value());
  // `first` is still held, so it fills the single place allowed by max_connections = 1 when the
  // second connection arrives.
  auto second = run(test::connect(pki_->client_options(), server->address()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "connection refused by peer (server busy)");
  // The refusal must leave the connection already admitted working.
  EXPECT_EQ(run(exchange(*first)), "ok");
}

TEST_F(ConnectionTest, KeepAliveHoldsAnIdleConnectionOpen) {
  auto server = test::StreamServer::start(pki_->server_options(), ping);
  auto options = pki_->client_options();
  options.keep_alive = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(1000);
  auto connection = run(test::connect(options, server->address()));
  ASSERT_TRUE(connection.has_value());
  // 2500 ms is two and a half idle timeouts, so the connection survives only if the 200 ms
  // keep-alive traffic keeps resetting the idle timer.
  run(sleep_for(std::chrono::milliseconds(2500)));
  EXPECT_FALSE((*connection)->is_closed()) << (*connection)->error().value_or(TransportError{}).text;
  EXPECT_EQ(run(exchange(*connection)), "ok");
}

TEST_F(ConnectionTest, IdleTimeoutClosesASilentConnection) {
  auto server = test::StreamServer::start(pki_->server_options(), ping);
  auto options = pki_->client_options();
  // A keep-alive of 0 sends nothing, so the 500 ms idle timeout expires.
  options.keep_alive = std::chrono::milliseconds(0);
  options.idle_timeout = std::chrono::milliseconds(500);
  auto connection = run(test::connect(options, server->address()));
  ASSERT_TRUE(connection.has_value());
  auto why = run((*connection)->wait_closed(), std::chrono::seconds(5));
  EXPECT_EQ(why.text, "idle timeout");
  EXPECT_EQ(run(exchange(*connection)), "idle timeout");  // what opening a stream now says
}

TEST_F(ConnectionTest, UnknownQuicVersionGetsVersionNegotiation) {
  auto server = test::StreamServer::start(pki_->server_options(), ping);
  // A client Initial of a version the server does not speak: long header, version 0x1a2a3a4a,
  // 8-byte connection IDs, padded to the 1200 bytes of a first packet.
  std::vector<std::uint8_t> packet(1200, 0);
  const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  std::copy(std::begin(head), std::end(head), packet.begin());
  asio::ip::udp::socket socket(io_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket.send_to(asio::buffer(packet), server->address());
  std::array<std::uint8_t, 1500> reply{};
  ::pollfd wait{socket.native_handle(), POLLIN, 0};
  // Polling for at most 2000 ms makes an unanswered packet fail the test instead of leaving recv
  // blocked.
  ASSERT_EQ(::poll(&wait, 1, 2000), 1) << "no answer";
  ssize_t received = ::recv(socket.native_handle(), reply.data(), reply.size(), 0);
  // 23 bytes is the reply's header up to the version list: 1 flag byte, 4 version bytes, then 1
  // length byte and 8 ID bytes for each of the two IDs.
  ASSERT_GE(received, 23);
  auto n = static_cast<std::size_t>(received);
  // Version 0 marks Version Negotiation; its IDs are ours swapped; QUIC v1 is on the list.
  EXPECT_EQ(reply[1] | reply[2] | reply[3] | reply[4], 0);
  // The reply's destination ID length is 8 and its first ID byte is 9, which is the source ID that
  // was sent.
  EXPECT_EQ(reply[5], 8);
  EXPECT_EQ(reply[6], 9);
  bool offers_v1 = false;
  // Steps through the version list in 4-byte big-endian groups and stops before any partial group
  // at the end.
  for (std::size_t i = 23; i + 4 <= n; i += 4) {
    offers_v1 |= reply[i] == 0 && reply[i + 1] == 0 && reply[i + 2] == 0 && reply[i + 3] == 1;
  }
  EXPECT_TRUE(offers_v1);
}

TEST_F(ConnectionTest, UnansweredHandshakeTimesOut) {
  // A UDP socket that never answers stands in for an unreachable server.
  asio::ip::udp::socket silent(io_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto options = pki_->client_options();
  // The failure comes from the client's own 300 ms timer, because the silent socket never replies.
  options.handshake_timeout = std::chrono::milliseconds(300);
  auto result = run(test::connect(options, silent.local_endpoint()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "handshake timed out");
}

}  // namespace
}  // namespace kelvo::net
