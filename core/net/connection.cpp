#include "core/net/connection.h"

#include "core/net/quic_connection.h"
#include "core/net/runtime.h"
#include "core/net/udp_endpoint.h"

#include <asio/post.hpp>

namespace kelvo::net {

Connection::Connection(std::shared_ptr<detail::QuicConnection> core, std::shared_ptr<detail::UdpEndpoint> endpoint)
    : core_(std::move(core)), endpoint_(std::move(endpoint)) {}

Connection::~Connection() {
  // The last holder let go: close on the io thread, keeping the socket until the close is sent.
  asio::post(io_executor(), [core = std::move(core_), endpoint = std::move(endpoint_)] { core->close(0); });
}

asio::awaitable<std::expected<void, TransportError>> Connection::handshake() { return core_->handshake(); }

asio::awaitable<std::expected<Stream, TransportError>> Connection::open_stream() {
  auto self = shared_from_this();
  auto state = co_await core_->open_stream();
  if (!state) co_return std::unexpected(state.error());
  co_return Stream(std::move(self), std::move(*state));
}

asio::awaitable<std::expected<Stream, TransportError>> Connection::accept_stream() {
  auto self = shared_from_this();
  auto state = co_await core_->accept_stream();
  if (!state) co_return std::unexpected(state.error());
  co_return Stream(std::move(self), std::move(*state));
}

asio::awaitable<TransportError> Connection::wait_closed() { return core_->wait_closed(); }

bool Connection::is_closed() const { return core_->is_closed(); }

std::optional<TransportError> Connection::error() const { return core_->error(); }

void Connection::close(std::uint64_t code) {
  asio::post(io_executor(), [core = core_, code] { core->close(code); });
}

asio::ip::udp::endpoint Connection::remote() const { return core_->remote().to_endpoint(); }

}  // namespace kelvo::net
