// ClientEndpoint: the client side of the QUIC transport: a UDP socket on the IPv6 wildcard
// address (dual-stack, any free port) and the client configuration every connection made from
// it uses: TLS 1.3 only, the application protocol "kelvo/0" (a server that does not agree fails
// the handshake), no client certificate, the server verified against the built-in roots (plus
// explicitly added anchors) and the server name, keep-alive and idle timeout.
//
// A new endpoint is made per connection attempt; it lives as long as the connections made from
// it (each keeps it alive).
//
//   auto endpoint = net::client_endpoint();                     // any thread
//   if (!endpoint) return fail(endpoint.error().text);
//   auto connection = co_await (*endpoint)->connect(address, "drive.example.org");   // io thread
#pragma once

#include "core/net/connection.h"
#include "core/net/options.h"
#include "core/net/trust.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <expected>
#include <memory>
#include <string>

namespace kelvo::net {

class ClientEndpoint {
 public:
  ClientEndpoint(std::shared_ptr<detail::UdpEndpoint> endpoint, ClientOptions options, Credentials credentials);
  ClientEndpoint(const ClientEndpoint&) = delete;
  ClientEndpoint& operator=(const ClientEndpoint&) = delete;
  ~ClientEndpoint();

  // connect opens a connection to `server` presenting `server_name` (used for SNI unless it is an
  // IP literal, and always for verification, which checks an IP literal against the IP
  // addresses the certificate names) and waits for the handshake. An IPv4 server address is
  // reached through the dual-stack socket. The error is the reason the attempt failed, e.g.
  // "server certificate not trusted: unknown certificate authority".
  asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportError>> connect(
      const asio::ip::udp::endpoint& server, const std::string& server_name);

  // local is the socket's address.
  asio::ip::udp::endpoint local() const;

 private:
  std::shared_ptr<detail::UdpEndpoint> endpoint_;
  ClientOptions options_;
  Credentials credentials_;
};

// client_endpoint creates the socket and the client configuration. It fails only when the socket
// cannot be created or the trust anchors cannot be loaded.
std::expected<std::shared_ptr<ClientEndpoint>, TransportError> client_endpoint(const ClientOptions& options = {});

}  // namespace kelvo::net
