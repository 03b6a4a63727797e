/*
 * Wraps a QUIC connection core. Handshake, stream and state queries go straight to the core, while
 * close, window opening and final teardown are posted to the io executor. Each Stream holds its
 * Connection through shared_from_this, so the core and the socket outlive every stream.
 * address_key groups peer addresses: IPv4 and v4-mapped addresses by address, other IPv6 addresses
 * by their /64 prefix.
 */
#include "core/net/connection.h"

#include "core/net/quic_connection.h"
#include "core/net/runtime.h"
#include "core/net/udp_endpoint.h"

#include <asio/post.hpp>

#include <algorithm>

namespace kelvo::net {

Connection::Connection(std::shared_ptr<detail::QuicConnection> core, std::shared_ptr<detail::UdpEndpoint> endpoint)
    : core_(std::move(core)), endpoint_(std::move(endpoint)) {}

Connection::~Connection() {
  // The last holder let go: close on the io thread, keeping the socket until the close is sent.
  asio::post(io_executor(), [core = std::move(core_), endpoint = std::move(endpoint_)] { core->close(0); });
}

asio::awaitable<std::expected<void, TransportError>> Connection::handshake() { return core_->handshake(); }

asio::awaitable<std::expected<Stream, TransportError>> Connection::open_stream() {
  // self is taken before the co_await, which keeps the Connection alive while waiting. The Stream
  // then keeps it alive afterwards.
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

void Connection::open_full_window() {
  // The lambda copies core_, so the core survives until the posted call runs, even if this
  // Connection is gone by then.
  asio::post(io_executor(), [core = core_] { core->open_full_window(); });
}

void Connection::close(std::uint64_t code) {
  asio::post(io_executor(), [core = core_, code] { core->close(code); });
}

std::string address_key(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Zeroing the last 8 bytes keeps only the /64 prefix: 2001:db8:1:2:aa::1 keys as
  // 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

asio::ip::udp::endpoint Connection::remote() const { return core_->remote().to_endpoint(); }

}  // namespace kelvo::net
