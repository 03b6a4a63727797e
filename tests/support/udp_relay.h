// UdpRelay: a bad network between a QUIC client and server on loopback.
//
// The relay listens on a UDP port of its own and forwards every datagram a client sends it to the
// server, and the server's answers back to that client, through two ImpairedLinks: one towards
// the server, one towards the client, each with its own impairment (loss, bursts, corruption,
// delay, jitter, reordering, rate limit, blackhole) drawn from one seed. Each client address gets
// its own upstream socket, so a client that reconnects from a new port is a new flow, as behind a
// NAT. The relay runs on a thread and an io_context of its own, so the client's network thread
// never waits for it; settings may be changed from the test while traffic flows.
//
//   auto server = ReferenceServer::start();
//   auto relay = UdpRelay::start(server->address(), {.seed = 11});
//   relay->set(Impairment{.loss = 0.02});                   // both directions
//   auto c = net::block_on(KelvoConnection::login(relay->address(), email, password, server->connect_options()));
//   relay->blackhole_for(std::chrono::seconds(2));            // the path goes dark for two seconds
#pragma once

#include "tests/support/impaired_link.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::test {

struct RelayOptions {
  // seed drives every random choice; the two directions draw from generators derived from it.
  std::uint64_t seed = 1;
  Impairment to_server{};
  Impairment to_client{};
  // bind is the address the relay listens on (any free port).
  std::string bind = "127.0.0.1";
  // port is the port to listen on; 0 picks a free one.
  std::uint16_t port = 0;
};

class UdpRelay {
 public:
  // start forwards to `server` ("host:port" with a numeric host, or an endpoint). It throws
  // std::runtime_error when a socket cannot be made: a test set-up failure.
  static std::unique_ptr<UdpRelay> start(const asio::ip::udp::endpoint& server, RelayOptions options = {});
  static std::unique_ptr<UdpRelay> start(const std::string& server, RelayOptions options = {});
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // address is where clients send: "127.0.0.1:<port>".
  std::string address() const;
  asio::ip::udp::endpoint endpoint() const { return listen_address_; }

  // to_server and to_client are the two directions, for settings and counters of their own.
  ImpairedLink& to_server() { return *to_server_; }
  ImpairedLink& to_client() { return *to_client_; }

  // set gives both directions the same impairment.
  void set(const Impairment& impairment);
  // blackhole_for and set_blackhole act on both directions at once.
  void blackhole_for(std::chrono::milliseconds duration);
  void set_blackhole(bool on);

  // flows is how many client addresses the relay has seen.
  std::size_t flows() const;

 private:
  struct Flow {
    asio::ip::udp::endpoint client;
    asio::ip::udp::socket upstream;
    std::vector<std::uint8_t> buffer;
  };

  UdpRelay(asio::ip::udp::endpoint server, RelayOptions options);
  void receive_downstream();
  void receive_upstream(std::uint32_t flow);
  std::uint32_t flow_of(const asio::ip::udp::endpoint& client);

  asio::io_context io_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::socket downstream_;
  asio::ip::udp::endpoint listen_address_;
  asio::ip::udp::endpoint sender_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::unique_ptr<Flow>> flows_;  // by flow number
  std::map<asio::ip::udp::endpoint, std::uint32_t> flow_numbers_;
  std::atomic<std::size_t> flow_count_{0};
  std::unique_ptr<ImpairedLink> to_server_;
  std::unique_ptr<ImpairedLink> to_client_;
  std::thread thread_;
};

}  // namespace kelvo::test
