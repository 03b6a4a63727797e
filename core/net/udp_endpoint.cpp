#include "core/net/udp_endpoint.h"

#include "core/net/quic_connection.h"
#include "core/net/runtime.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/post.hpp>

namespace kelvo::net::detail {
namespace {

// RECEIVES_PER_TURN bounds the receive calls of one readiness turn, so writes get their turn.
constexpr int RECEIVES_PER_TURN = 64;
// RECEIVE_BUFFER holds the largest coalesced receive.
constexpr std::size_t RECEIVE_BUFFER = 65536;

}  // namespace

std::expected<std::shared_ptr<UdpEndpoint>, TransportError> UdpEndpoint::open(const asio::ip::udp::endpoint& local,
                                                                              std::optional<ServerSide> server) {
  auto socket = UdpSocket::open(io_executor(), local);
  if (!socket) return std::unexpected(socket.error());
  std::shared_ptr<UdpEndpoint> endpoint(new UdpEndpoint(std::move(*socket), std::move(server)));
  if (gnutls_rnd(GNUTLS_RND_RANDOM, endpoint->secret_.data(), endpoint->secret_.size()) != 0) {
    return std::unexpected(TransportError{"cannot generate the endpoint secret"});
  }
  return endpoint;
}

UdpEndpoint::UdpEndpoint(UdpSocket socket, std::optional<ServerSide> server)
    : socket_(std::move(socket)),
      server_(std::move(server)),
      accept_event_(io_executor()),
      receive_buffer_(RECEIVE_BUFFER) {}

UdpEndpoint::~UdpEndpoint() {
  for (auto& [raw, connection] : connections_) connection->detach("connection closed");
  asio::error_code ignored;
  socket_.handle().close(ignored);
}

void UdpEndpoint::start() {
  asio::post(io_executor(), [weak = weak_from_this()] {
    if (auto endpoint = weak.lock()) endpoint->arm_read();
  });
}

void UdpEndpoint::shutdown(const std::string& reason) {
  if (shut_down_) return;
  auto connections = std::move(connections_);
  connections_.clear();
  routes_.clear();
  for (auto& [raw, connection] : connections) connection->detach(reason);
  shut_down_ = true;
  accepted_.clear();
  accept_event_.notify();
  asio::error_code ignored;
  socket_.handle().close(ignored);
}

void UdpEndpoint::arm_read() {
  if (shut_down_) return;
  socket_.handle().async_wait(asio::ip::udp::socket::wait_read, [weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto endpoint = weak.lock()) endpoint->on_readable();
  });
}

void UdpEndpoint::on_readable() {
  auto keep = shared_from_this();
  for (int i = 0; i < RECEIVES_PER_TURN && !shut_down_; ++i) {
    auto received = socket_.receive(receive_buffer_);
    if (!received) break;
    for (std::size_t offset = 0; offset < received->size; offset += received->segment) {
      std::size_t length = std::min(received->segment, received->size - offset);
      handle_datagram(received->peer, std::span(receive_buffer_).subspan(offset, length));
    }
  }
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& connection : touched) {
    connection->touched = false;
    connection->write();
  }
  arm_read();
}

void UdpEndpoint::handle_datagram(const SocketAddress& peer, std::span<std::uint8_t> datagram) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), CID_LENGTH);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_) send_version_negotiation(peer, vc);
    return;
  }
  if (rv != 0) return;
  auto route = routes_.find(cid_key(vc.dcid, vc.dcidlen));
  if (route == routes_.end()) {
    if (server_) accept_new(peer, datagram);
    return;
  }
  auto owner = connections_.find(route->second);
  if (owner == connections_.end()) return;
  std::shared_ptr<QuicConnection> connection = owner->second;
  connection->read_packet(peer, datagram);
  if (!connection->touched) {
    connection->touched = true;
    touched_.push_back(std::move(connection));
  }
}

void UdpEndpoint::accept_new(const SocketAddress& peer, std::span<std::uint8_t> datagram) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), CID_LENGTH) == 0 && vc.version == 0) {
      send_stateless_reset(peer, datagram, vc);
    }
    return;
  }
  if (connections_.size() >= server_->options.max_connections) {
    refuse(peer, header);
    return;
  }
  auto connection = QuicConnection::server(*this, peer, header, server_->options, server_->credentials);
  if (!connection) return;
  auto& created = *connection;
  connections_.emplace(created.get(), created);
  associate(cid_key(created->scid()), created.get());
  associate(cid_key(header.dcid), created.get());
  created->read_packet(peer, datagram);
  if (!created->touched) {
    created->touched = true;
    touched_.push_back(created);
  }
}

void UdpEndpoint::refuse(const SocketAddress& peer, const ngtcp2_pkt_hd& header) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  static constexpr std::string_view reason = "server busy";
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      packet.data(), packet.size(), header.version, &header.scid, &header.dcid, NGTCP2_CONNECTION_REFUSED,
      reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n > 0) socket_.send(peer, {packet.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void UdpEndpoint::send_version_negotiation(const SocketAddress& peer, const ngtcp2_version_cid& vc) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  // A reserved version (never the one the client tried), then ours.
  std::uint32_t reserved = vc.version == 0x1a2a3a4au ? 0x5a6a7a8au : 0x1a2a3a4au;
  std::array<std::uint32_t, 2> versions{reserved, NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, vc.scid, vc.scidlen,
                                                        vc.dcid, vc.dcidlen, versions.data(), versions.size());
  if (n > 0) socket_.send(peer, {packet.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void UdpEndpoint::send_stateless_reset(const SocketAddress& peer, std::span<const std::uint8_t> datagram,
                                       const ngtcp2_version_cid& vc) {
  // A reset must be shorter than what provoked it, so two endpoints cannot loop on each other.
  constexpr std::size_t MIN_RESET = 41;
  if (datagram.size() <= MIN_RESET || vc.dcidlen != CID_LENGTH) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (!reset_token(cid, token.data())) return;
  std::array<std::uint8_t, 64> random;
  std::size_t random_length = std::min(random.size(), datagram.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  (void)gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random_length);
  std::array<std::uint8_t, 128> packet;
  ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(), random.data(), random_length);
  if (n > 0) socket_.send(peer, {packet.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void UdpEndpoint::add(const std::shared_ptr<QuicConnection>& connection) {
  connections_.emplace(connection.get(), connection);
  associate(cid_key(connection->scid()), connection.get());
}

void UdpEndpoint::associate(const std::string& key, QuicConnection* connection) { routes_[key] = connection; }

void UdpEndpoint::dissociate(const std::string& key) { routes_.erase(key); }

void UdpEndpoint::remove(QuicConnection* connection) {
  std::erase_if(routes_, [connection](const auto& route) { return route.second == connection; });
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  // Keep the connection alive until this call has unwound.
  auto keep = std::move(it->second);
  connections_.erase(it);
  asio::post(io_executor(), [keep = std::move(keep)] {});
}

SendResult UdpEndpoint::send(const SocketAddress& peer, std::span<const std::uint8_t> data, std::size_t segment) {
  if (shut_down_) return {SendStatus::Failed, 0};
  return socket_.send(peer, data, segment);
}

void UdpEndpoint::wait_writable(const std::shared_ptr<QuicConnection>& connection) {
  writers_.push_back(connection);
  if (write_wait_armed_ || shut_down_) return;
  write_wait_armed_ = true;
  socket_.handle().async_wait(asio::ip::udp::socket::wait_write, [weak = weak_from_this()](const asio::error_code& ec) {
    auto endpoint = weak.lock();
    if (!endpoint) return;
    endpoint->write_wait_armed_ = false;
    if (ec) return;
    auto writers = std::move(endpoint->writers_);
    endpoint->writers_.clear();
    for (auto& weak_writer : writers) {
      if (auto writer = weak_writer.lock()) writer->write();
    }
  });
}

void UdpEndpoint::connection_accepted(const std::shared_ptr<QuicConnection>& connection) {
  accepted_.push_back(connection);
  accept_event_.notify();
}

asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> UdpEndpoint::accept() {
  auto keep = shared_from_this();
  for (;;) {
    while (!accepted_.empty()) {
      auto connection = std::move(accepted_.front());
      accepted_.pop_front();
      if (!connection->is_closed()) co_return connection;
    }
    if (shut_down_) co_return std::unexpected(TransportError{"listener closed"});
    if (!co_await accept_event_.wait()) co_return std::unexpected(TransportError{"operation cancelled"});
  }
}

bool UdpEndpoint::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  return ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &cid) == 0;
}

}  // namespace kelvo::net::detail
