/*
 * Holds a shared UDP socket together with the client options and TLS credentials, and turns each
 * connect call into a QUIC client connection on that socket. client_endpoint loads the
 * credentials, then opens and starts the socket, then builds the endpoint. connect creates the
 * connection core, registers it with the socket, writes its first packets, and then awaits the
 * handshake through a Connection that also holds the socket.
 */
#include "core/net/client_endpoint.h"

#include "core/net/quic_connection.h"
#include "core/net/runtime.h"
#include "core/net/udp_endpoint.h"

#include <asio/post.hpp>

namespace kelvo::net {

ClientEndpoint::ClientEndpoint(std::shared_ptr<detail::UdpEndpoint> endpoint, ClientOptions options,
                               Credentials credentials)
    : endpoint_(std::move(endpoint)), options_(std::move(options)), credentials_(std::move(credentials)) {}

ClientEndpoint::~ClientEndpoint() {
  // Connections made here keep the socket alive; it is released on the io thread.
  asio::post(io_executor(), [endpoint = std::move(endpoint_)] {});
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportError>> ClientEndpoint::connect(
    const asio::ip::udp::endpoint& server, const std::string& server_name) {
  auto target = server;
  if (endpoint_->maps_ipv4() && server.address().is_v4()) {
    target = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, server.address().to_v4()),
                                     server.port());
  }
  auto core = detail::QuicConnection::client(*endpoint_, detail::SocketAddress::from(target), server_name, options_,
                                             credentials_);
  if (!core) co_return std::unexpected(core.error());
  // Registering comes before the first write, so the socket already holds the connection when the
  // server's reply arrives.
  endpoint_->add(*core);
  (*core)->write();
  auto connection = std::make_shared<Connection>(*core, endpoint_);
  // On a failed handshake the error is returned and the Connection is dropped, and its destructor
  // posts a close.
  if (auto done = co_await connection->handshake(); !done) co_return std::unexpected(done.error());
  co_return connection;
}

asio::ip::udp::endpoint ClientEndpoint::local() const { return endpoint_->local().to_endpoint(); }

std::expected<std::shared_ptr<ClientEndpoint>, TransportError> client_endpoint(const ClientOptions& options) {
  auto credentials = client_credentials(options.extra_ca_pem);
  if (!credentials) return std::unexpected(credentials.error());
  // Without a configured local address the socket binds the IPv6 wildcard. Port 0 lets the system
  // pick a free port.
  const asio::ip::address local = options.local_address.value_or(asio::ip::address_v6::any());
  auto endpoint = detail::UdpEndpoint::open(asio::ip::udp::endpoint(local, 0), std::nullopt);
  if (!endpoint) return std::unexpected(endpoint.error());
  (*endpoint)->start();
  return std::make_shared<ClientEndpoint>(std::move(*endpoint), options, std::move(*credentials));
}

}  // namespace kelvo::net
