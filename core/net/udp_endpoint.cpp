/*
 * Runs the QUIC endpoint over one UdpSocket: on_readable pulls batches of datagrams,
 * handle_datagram routes each by destination connection ID through routes_ to a QuicConnection
 * owned in connections_, and once the batch ends every connection that received data writes once.
 * On the server side, unknown IDs go to accept_new, which may demand address validation with a
 * Retry, enforce total and per-address limits through peers_ and counted_, and register the new
 * connection under two IDs. Connections report back through associate, dissociate, remove,
 * wait_writable and connection_accepted, and accept hands completed handshakes to the caller. One
 * random secret per endpoint keys both Retry tokens and stateless reset tokens.
 */
#include "core/net/udp_endpoint.h"

#include "core/net/connection.h"
#include "core/net/quic_connection.h"
#include "core/net/runtime.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/post.hpp>

#include <algorithm>

namespace kelvo::net::detail {
namespace {

// RECEIVES_PER_TURN bounds the receive calls of one readiness turn, so writes get their turn.
constexpr int RECEIVES_PER_TURN = 64;
// RECEIVE_BUFFER holds the largest coalesced receive.
constexpr std::size_t RECEIVE_BUFFER = 65536;
// RETRY_TOKEN_LIFETIME is how long a client has to come back with a Retry's token.
constexpr ngtcp2_duration RETRY_TOKEN_LIFETIME = 10 * NGTCP2_SECONDS;

// address_key is the client's key for the limits per address.
std::string address_key(const SocketAddress& peer) { return net::address_key(peer.to_endpoint().address()); }

}  // namespace

std::expected<std::shared_ptr<UdpEndpoint>, TransportError> UdpEndpoint::open(const asio::ip::udp::endpoint& local,
                                                                              std::optional<ServerSide> server) {
  // The constructor is private, so the endpoint is built with new rather than make_shared; open is
  // the only way to get one.
  auto socket = UdpSocket::open(io_executor(), local);
  if (!socket) return std::unexpected(socket.error());
  std::shared_ptr<UdpEndpoint> endpoint(new UdpEndpoint(std::move(*socket), std::move(server)));
  // The secret must be filled before any datagram arrives, since Retry and reset tokens are
  // derived from it; if generation fails, the endpoint is dropped and destroyed here.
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
  // Every connection still registered is told the endpoint is going away before the socket closes
  // under it.
  for (auto& [raw, connection] : connections_) connection->detach("connection closed");
  asio::error_code ignored;
  socket_.handle().close(ignored);
}

void UdpEndpoint::start() {
  // Posting moves the first wait onto the io thread, whichever thread calls start; the weak
  // pointer lets an endpoint destroyed in the meantime skip the read.
  asio::post(io_executor(), [weak = weak_from_this()] {
    if (auto endpoint = weak.lock()) endpoint->arm_read();
  });
}

void UdpEndpoint::shutdown(const std::string& reason) {
  if (shut_down_) return;
  auto connections = std::move(connections_);
  connections_.clear();
  routes_.clear();
  peers_.clear();
  counted_.clear();
  for (auto& [raw, connection] : connections) connection->detach(reason);
  shut_down_ = true;
  accepted_.clear();
  accept_event_.notify();
  asio::error_code ignored;
  socket_.handle().close(ignored);
}

void UdpEndpoint::arm_read() {
  if (shut_down_) return;
  // Only readiness is awaited; on_readable does the reads itself. Any error, such as the
  // cancellation caused by closing the socket, ends the read loop for good.
  socket_.handle().async_wait(asio::ip::udp::socket::wait_read, [weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto endpoint = weak.lock()) endpoint->on_readable();
  });
}

void UdpEndpoint::on_readable() {
  // Handlers run below may release the last outside reference to this endpoint; this keeps it
  // alive until the turn ends.
  auto keep = shared_from_this();
  for (int i = 0; i < RECEIVES_PER_TURN && !shut_down_; ++i) {
    auto received = socket_.receive(receive_buffer_);
    if (!received) break;
    // Splits a coalesced receive: with size 3000 and segment 1200, datagrams of 1200, 1200 and 600
    // bytes are handled in order.
    for (std::size_t offset = 0; offset < received->size; offset += received->segment) {
      std::size_t length = std::min(received->segment, received->size - offset);
      handle_datagram(received->peer, std::span(receive_buffer_).subspan(offset, length));
    }
  }
  // The list is moved out and each flag cleared before write, so a connection can be queued again
  // in the next turn without being written twice in this one.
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
  // Decoding only the version and IDs is enough to route; the full header is parsed later by the
  // connection or by ngtcp2_accept.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), CID_LENGTH);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_) send_version_negotiation(peer, vc);
    return;
  }
  if (rv != 0) return;
  auto route = routes_.find(cid_key(vc.dcid, vc.dcidlen));
  if (route == routes_.end()) {
    // On the client side, a packet for an unknown ID is dropped.
    if (server_) accept_new(peer, datagram);
    return;
  }
  auto owner = connections_.find(route->second);
  if (owner == connections_.end()) return;
  std::shared_ptr<QuicConnection> connection = owner->second;
  connection->read_packet(peer, datagram);
  // The touched flag keeps a connection in touched_ once however many datagrams it gets in a
  // batch.
  if (!connection->touched) {
    connection->touched = true;
    touched_.push_back(std::move(connection));
  }
}

void UdpEndpoint::accept_new(const SocketAddress& peer, std::span<std::uint8_t> datagram) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) {
    ngtcp2_version_cid vc;
    // Only when the decoded version is 0, as for a short-header packet, is a stateless reset sent;
    // other unacceptable packets are dropped silently.
    if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), CID_LENGTH) == 0 && vc.version == 0) {
      send_stateless_reset(peer, datagram, vc);
    }
    return;
  }
  std::optional<ngtcp2_cid> retried_from;
  if (server_->options.validate_addresses) {
    retried_from = validate_address(peer, header);
    if (!retried_from) return;
  }
  // Counted only once the address is proven: a forged source address fills nobody's quota.
  std::string peer_key = address_key(peer);
  // Both the total cap and the per-address caps are checked; an address with no peers_ entry
  // always has room.
  if (connections_.size() >= server_->options.max_connections || !has_room_for(peer_key)) {
    static constexpr std::string_view busy = "server busy";
    refuse(peer, header, NGTCP2_CONNECTION_REFUSED, busy);
    return;
  }
  auto connection = QuicConnection::server(*this, peer, header, retried_from, server_->options, server_->credentials);
  if (!connection) return;
  auto& created = *connection;
  // The connection is owned by connections_ from here until remove takes it out.
  connections_.emplace(created.get(), created);
  PeerCount& count = peers_[peer_key];
  ++count.connections;
  ++count.handshakes;
  counted_.emplace(created.get(), Counted{std::move(peer_key), true});
  // Both the server's own ID and the ID the client chose are routed, because the client keeps
  // using its chosen ID until it learns the server's.
  associate(cid_key(created->scid()), created.get());
  associate(cid_key(header.dcid), created.get());
  // The Initial that created the connection is fed to it at once, so it is not lost.
  created->read_packet(peer, datagram);
  if (!created->touched) {
    created->touched = true;
    touched_.push_back(created);
  }
}

std::optional<ngtcp2_cid> UdpEndpoint::validate_address(const SocketAddress& peer, const ngtcp2_pkt_hd& header) {
  // A missing token, or one without the Retry marker byte, gets a Retry instead of a refusal,
  // since the client may simply not have been asked yet.
  if (header.token.len == 0 || header.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    send_retry(peer, header);
    return std::nullopt;
  }
  ngtcp2_cid original;
  // Verification ties the token to this peer's address, the current destination ID and
  // RETRY_TOKEN_LIFETIME; on success `original` receives the ID the client used before the Retry.
  if (ngtcp2_crypto_verify_retry_token(&original, header.token.base, header.token.len, secret_.data(), secret_.size(),
                                       header.version, peer.get(), peer.length, &header.dcid, RETRY_TOKEN_LIFETIME,
                                       now()) != 0) {
    static constexpr std::string_view invalid = "invalid token";
    refuse(peer, header, NGTCP2_INVALID_TOKEN, invalid);
    return std::nullopt;
  }
  return original;
}

void UdpEndpoint::send_retry(const SocketAddress& peer, const ngtcp2_pkt_hd& header) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = CID_LENGTH;
  // The Retry's source ID is fresh random data; the client's next Initial will be addressed to it,
  // and the token binds it in.
  if (gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, CID_LENGTH) != 0) return;
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  ngtcp2_ssize token_length =
      ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), header.version, peer.get(),
                                         peer.length, &retry_scid, &header.dcid, now());
  if (token_length < 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  // The Retry is addressed to the client's source ID and names the client's original destination
  // ID, as ngtcp2_crypto_write_retry requires.
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid, &retry_scid,
                                             &header.dcid, token.data(), static_cast<std::size_t>(token_length));
  if (n > 0) socket_.send(peer, {packet.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void UdpEndpoint::refuse(const SocketAddress& peer, const ngtcp2_pkt_hd& header, std::uint64_t code,
                         std::string_view reason) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  // The header's IDs are passed swapped: the client's source ID becomes the destination of the
  // close.
  ngtcp2_ssize n =
      ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version, &header.scid, &header.dcid,
                                           code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n > 0) socket_.send(peer, {packet.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

bool UdpEndpoint::has_room_for(const std::string& peer_key) const {
  auto found = peers_.find(peer_key);
  if (found == peers_.end()) return true;
  const ServerOptions& options = server_->options;
  // Either limit alone refuses: an address already holding its maximum of handshakes is turned
  // away even with connection slots free.
  return found->second.connections < options.max_connections_per_address &&
         found->second.handshakes < options.max_handshakes_per_address;
}

void UdpEndpoint::count_handshake_done(QuicConnection* connection) {
  auto counted = counted_.find(connection);
  // The handshaking flag makes this a one-time decrement per connection, so calls from both
  // connection_accepted and uncount release the slot once.
  if (counted == counted_.end() || !counted->second.handshaking) return;
  counted->second.handshaking = false;
  --peers_[counted->second.peer].handshakes;
}

void UdpEndpoint::uncount(QuicConnection* connection) {
  // A connection that ends during its handshake also gives its handshake slot back here.
  count_handshake_done(connection);
  auto counted = counted_.find(connection);
  if (counted == counted_.end()) return;
  auto peer = peers_.find(counted->second.peer);
  // An address entry is erased when its last connection goes, so peers_ holds only addresses with
  // live connections.
  if (peer != peers_.end() && --peer->second.connections == 0) peers_.erase(peer);
  counted_.erase(counted);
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
  // Datagrams too short to answer with a shorter reset, and IDs not of this endpoint's length, get
  // no reset.
  if (datagram.size() <= MIN_RESET || vc.dcidlen != CID_LENGTH) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  // The token is derived from the secret and ID alone, so it matches the one the connection
  // advertised without any connection state.
  if (!reset_token(cid, token.data())) return;
  std::array<std::uint8_t, 64> random;
  // Keeps the reset shorter than the datagram: for a 50-byte datagram and the 16-byte token,
  // random_length is min(64, 50 − 1 − 16 − 1) = 32.
  std::size_t random_length = std::min(random.size(), datagram.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  (void)gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random_length);
  std::array<std::uint8_t, 128> packet;
  ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(), random.data(), random_length);
  if (n > 0) socket_.send(peer, {packet.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void UdpEndpoint::add(const std::shared_ptr<QuicConnection>& connection) {
  // Client connections are not counted in peers_, so no per-address limit applies to them.
  connections_.emplace(connection.get(), connection);
  associate(cid_key(connection->scid()), connection.get());
}

void UdpEndpoint::associate(const std::string& key, QuicConnection* connection) { routes_[key] = connection; }

void UdpEndpoint::dissociate(const std::string& key) { routes_.erase(key); }

void UdpEndpoint::remove(QuicConnection* connection) {
  // Every ID routed to this connection is dropped, however many associate calls it made.
  std::erase_if(routes_, [connection](const auto& route) { return route.second == connection; });
  uncount(connection);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  // Keep the connection alive until this call has unwound.
  auto keep = std::move(it->second);
  connections_.erase(it);
  // The posted lambda releases the last owning reference on a later io turn, so the connection is
  // destroyed only after the current call stack, which may include its own methods, has returned.
  asio::post(io_executor(), [keep = std::move(keep)] {});
}

SendResult UdpEndpoint::send(const SocketAddress& peer, std::span<const std::uint8_t> data, std::size_t segment) {
  // After shutdown the socket is closed; reporting Failed keeps callers from touching it.
  if (shut_down_) return {SendStatus::Failed, 0};
  return socket_.send(peer, data, segment);
}

void UdpEndpoint::wait_writable(const std::shared_ptr<QuicConnection>& connection) {
  // Weak pointers let a connection that ends while waiting be destroyed; it is simply skipped.
  writers_.push_back(connection);
  // One wait serves every queued writer; later callers only add themselves to writers_.
  if (write_wait_armed_ || shut_down_) return;
  write_wait_armed_ = true;
  socket_.handle().async_wait(asio::ip::udp::socket::wait_write, [weak = weak_from_this()](const asio::error_code& ec) {
    auto endpoint = weak.lock();
    if (!endpoint) return;
    // The flag is cleared before the error check, so a later wait_writable can arm a new wait even
    // after a cancelled one.
    endpoint->write_wait_armed_ = false;
    if (ec) return;
    // writers_ is moved out first because each write may call wait_writable again and add to it.
    auto writers = std::move(endpoint->writers_);
    endpoint->writers_.clear();
    for (auto& weak_writer : writers) {
      if (auto writer = weak_writer.lock()) writer->write();
    }
  });
}

void UdpEndpoint::connection_accepted(const std::shared_ptr<QuicConnection>& connection) {
  // A completed handshake frees its handshake slot for the address at once, while the connection
  // slot stays taken.
  count_handshake_done(connection.get());
  accepted_.push_back(connection);
  accept_event_.notify();
}

asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> UdpEndpoint::accept() {
  auto keep = shared_from_this();
  for (;;) {
    while (!accepted_.empty()) {
      auto connection = std::move(accepted_.front());
      accepted_.pop_front();
      // Connections that closed while queued are skipped rather than handed out.
      if (!connection->is_closed()) co_return connection;
    }
    if (shut_down_) co_return std::unexpected(TransportError{"listener closed"});
    // Shutdown clears the queue and notifies, so a waiting accept wakes, finds shut_down_ set and
    // returns "listener closed".
    if (!co_await accept_event_.wait()) co_return std::unexpected(TransportError{"operation cancelled"});
  }
}

bool UdpEndpoint::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  return ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &cid) == 0;
}

}  // namespace kelvo::net::detail
