// Listener: the server side of the QUIC transport: a UDP socket bound to HOST:PORT that accepts
// connections (TLS 1.3, certificate and key from PEM files, the application protocol "kelvo/0"
// required: a client offering none or another is refused with the no_application_protocol alert)
// and routes every packet to its connection by connection ID. It is bounded: at most
// max_connections connections at once (further clients are refused) and max_streams concurrent
// client streams per connection.
//
//   auto listener = net::listen(udp::endpoint(asio::ip::make_address("::"), 7443), options);
//   for (;;) {
//     auto connection = co_await (*listener)->accept();
//     if (!connection) break;
//     asio::co_spawn(net::io_executor(), serve(*connection), asio::detached);
//   }
#pragma once

#include "core/net/connection.h"
#include "core/net/options.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <expected>
#include <memory>

namespace kelvo::net {

class Listener {
 public:
  explicit Listener(std::shared_ptr<detail::UdpEndpoint> endpoint);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // ~Listener closes the socket and every connection it accepted.
  ~Listener();

  // accept waits for the next connection whose handshake completed; it fails once the listener is
  // closed.
  asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportError>> accept();

  // local is the bound address, with the port the system chose for port 0.
  asio::ip::udp::endpoint local() const;

  // close stops accepting and closes every connection; any thread.
  void close();

 private:
  std::shared_ptr<detail::UdpEndpoint> endpoint_;
};

// listen binds the socket and loads the certificate and key. An IPv6 wildcard address also
// accepts IPv4 clients. Any thread.
std::expected<std::shared_ptr<Listener>, TransportError> listen(const asio::ip::udp::endpoint& local,
                                                                const ServerOptions& options);

}  // namespace kelvo::net
