// What one client address may cost a listener: forged Initials, connections and handshakes per
// address, and the small window a connection has until the server opens the full one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <vector>

#include "core/net/connection.h"
#include "core/net/stream.h"
#include "tests/support/stream_server.h"
#include "tests/support/test_pki.h"

namespace kelvo::net {
namespace {

using test::run;
using Clock = std::chrono::steady_clock;

// capture_initials makes `count` real clients start a handshake with a socket that never
// answers, and keeps the first datagram of each: a complete Initial that a server accepts as the
// start of a connection, and that anyone can send from any address.
std::vector<std::vector<std::uint8_t>> capture_initials(const test::TestPki& pki, int count) {
  const int sniffer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(sniffer, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(sniffer, reinterpret_cast<sockaddr*>(&address), &length);
  timeval wait{2, 0};
  ::setsockopt(sniffer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ClientOptions options = pki.client_options();
  options.handshake_timeout = std::chrono::milliseconds(500);
  const asio::ip::udp::endpoint silent(asio::ip::make_address("127.0.0.1"), ntohs(address.sin_port));
  for (int i = 0; i < count; ++i) {
    auto attempt = [](ClientOptions o, asio::ip::udp::endpoint to) -> asio::awaitable<void> {
      (void)co_await test::connect(o, to);
    };
    asio::co_spawn(io_executor(), attempt(options, silent), asio::detached);
  }
  std::vector<std::vector<std::uint8_t>> initials;
  std::set<std::vector<std::uint8_t>> destinations;
  std::vector<std::uint8_t> datagram(65536);
  while (static_cast<int>(initials.size()) < count) {
    const ssize_t n = ::recv(sniffer, datagram.data(), datagram.size(), 0);
    if (n <= 0) break;
    // The same client repeats its Initial when unanswered: one per destination ID.
    const std::size_t id_length = datagram[5];
    std::vector<std::uint8_t> destination(datagram.begin() + 6, datagram.begin() + 6 + id_length);
    if (destinations.insert(destination).second) initials.emplace_back(datagram.begin(), datagram.begin() + n);
  }
  ::close(sniffer);
  return initials;
}

// flood sends each Initial to `server` from a socket (a port) of its own on 127.0.0.1, which
// closes at once, as a spoofing sender never hears the answers.
void flood(const asio::ip::udp::endpoint& server, const std::vector<std::vector<std::uint8_t>>& initials) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const auto& packet : initials) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
  }
}

// answered accepts each stream and sends one byte back.
asio::awaitable<void> answered(Stream stream) {
  std::array<std::uint8_t, 1> byte{};
  if (auto got = co_await stream.read_some(byte); !got) co_return;
  (void)co_await stream.write_all(byte);
  (void)stream.finish();
}

class AddressLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_ = test::TestPki::make(); }

  // connect_from connects from 127.0.0.<n> and says "ok" or why not.
  std::string connect_from(const asio::ip::udp::endpoint& server, int n) {
    ClientOptions options = pki_->client_options();
    options.local_address = asio::ip::make_address("127.0.0." + std::to_string(n));
    auto connection = run(test::connect(options, server));
    if (connection) held_.push_back(*connection);
    return connection ? "ok" : connection.error().text;
  }

  std::unique_ptr<test::TestPki> pki_;
  std::vector<std::shared_ptr<Connection>> held_;
};

TEST_F(AddressLimitsTest, AFloodOfForgedInitialsLeavesRoomForRealClients) {
  constexpr const char* refused = "connection refused by peer (server busy)";
  struct Case {
    const char* what;
    bool validate;
    std::size_t handshakes_per_address;
    std::string same_address, other_address;
  };
  const Case cases[] = {
      {"without any defence the flood takes every place", false, 1000, refused, refused},
      {"a cap on handshakes per address keeps the flood to its own address", false, 8, refused, "ok"},
      {"address validation keeps no state for the flood at all", true, 8, "ok", "ok"},
  };
  const auto initials = capture_initials(*pki_, 100);
  ASSERT_EQ(initials.size(), 100u);
  for (const Case& c : cases) {
    auto options = pki_->server_options();
    options.max_connections = 32;
    options.validate_addresses = c.validate;
    options.max_handshakes_per_address = c.handshakes_per_address;
    options.handshake_timeout = std::chrono::seconds(30);
    auto server = test::StreamServer::start(options, answered);
    flood(server->address(), initials);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(connect_from(server->address(), 1), c.same_address) << c.what;
    EXPECT_EQ(connect_from(server->address(), 2), c.other_address) << c.what;
    held_.clear();
  }
}

TEST_F(AddressLimitsTest, OneAddressHoldsAtMostItsShareOfConnections) {
  auto options = pki_->server_options();
  options.max_connections_per_address = 2;
  auto server = test::StreamServer::start(options, answered);
  EXPECT_EQ(connect_from(server->address(), 1), "ok");
  EXPECT_EQ(connect_from(server->address(), 1), "ok");
  EXPECT_EQ(connect_from(server->address(), 1), "connection refused by peer (server busy)");
  EXPECT_EQ(connect_from(server->address(), 2), "ok");
  // A connection that ends gives its place back.
  held_.front()->close();
  bool readmitted = false;
  for (int i = 0; i < 50 && !readmitted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    readmitted = connect_from(server->address(), 1) == "ok";
  }
  EXPECT_TRUE(readmitted);
}

TEST_F(AddressLimitsTest, AConnectionSendsLittleUntilTheServerOpensTheFullWindow) {
  auto options = pki_->server_options();
  options.first_connection_window = 64 * 1024;
  std::atomic<Clock::rep> opened_at{0};
  auto server = test::StreamServer::start_connections(
      options, [&opened_at](std::shared_ptr<Connection> connection) -> asio::awaitable<void> {
        auto stream = co_await connection->accept_stream();  // held, never read
        asio::steady_timer pause(io_executor(), std::chrono::milliseconds(800));
        co_await pause.async_wait(asio::use_awaitable);
        opened_at = Clock::now().time_since_epoch().count();
        connection->open_full_window();
        co_await connection->wait_closed();
      });
  ClientOptions client = pki_->client_options();
  client.send_buffer = 64 * 1024;  // a write returns only once the server has taken its bytes
  auto connection = run(test::connect(client, server->address()));
  ASSERT_TRUE(connection.has_value());
  auto send_megabyte = [](std::shared_ptr<Connection> c) -> asio::awaitable<Clock::rep> {
    auto stream = co_await c->open_stream();
    if (!stream) co_return 0;
    const std::vector<std::uint8_t> megabyte(1024 * 1024, 1);
    if (!co_await stream->write_all(megabyte)) co_return 0;
    co_return Clock::now().time_since_epoch().count();
  };
  const Clock::rep written_at = run(send_megabyte(*connection));
  ASSERT_NE(written_at, 0);
  ASSERT_NE(opened_at.load(), 0);
  EXPECT_GE(written_at, opened_at.load());
}

}  // namespace
}  // namespace kelvo::net
