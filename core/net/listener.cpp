/*
 * Listener wraps a started UdpEndpoint and shares it with every Connection it accepts. Shutdown,
 * from close or from the destructor, is posted to the io executor rather than run on the caller's
 * thread.
 */
#include "core/net/listener.h"

#include "core/net/quic_connection.h"
#include "core/net/runtime.h"
#include "core/net/trust.h"
#include "core/net/udp_endpoint.h"

#include <asio/post.hpp>

namespace kelvo::net {

Listener::Listener(std::shared_ptr<detail::UdpEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}

Listener::~Listener() {
  // The pointer is moved into the lambda, keeping the endpoint alive until shutdown has run on the
  // io thread.
  asio::post(io_executor(), [endpoint = std::move(endpoint_)] { endpoint->shutdown("server shut down"); });
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportError>> Listener::accept() {
  auto core = co_await endpoint_->accept();
  if (!core) co_return std::unexpected(core.error());
  // Each Connection also holds the endpoint, so the endpoint outlives the Listener while a
  // Connection is held.
  co_return std::make_shared<Connection>(std::move(*core), endpoint_);
}

asio::ip::udp::endpoint Listener::local() const { return endpoint_->local().to_endpoint(); }

void Listener::close() {
  asio::post(io_executor(), [endpoint = endpoint_] { endpoint->shutdown("server shut down"); });
}

std::expected<std::shared_ptr<Listener>, TransportError> listen(const asio::ip::udp::endpoint& local,
                                                                const ServerOptions& options) {
  auto credentials = server_credentials(options.certificate_file, options.key_file);
  if (!credentials) return std::unexpected(credentials.error());
  // Credentials load first; the socket opens and starts only when they did.
  auto endpoint = detail::UdpEndpoint::open(local, detail::UdpEndpoint::ServerSide{options, std::move(*credentials)});
  if (!endpoint) return std::unexpected(endpoint.error());
  (*endpoint)->start();
  return std::make_shared<Listener>(std::move(*endpoint));
}

}  // namespace kelvo::net
