// UdpEndpoint: one UDP socket and the QUIC connections on it, client or server side.
//
// It reads datagrams in batches (splitting coalesced receives), routes each by its destination
// connection ID, and after a batch lets every connection that received something write once.
// On the server side it also answers unknown versions with Version Negotiation, creates a
// connection for each new client Initial (or refuses it when full), and queues connections whose
// handshake completed for accept(). Connections stay registered here until they have ended.
//
// Internal to the transport: ClientEndpoint and Listener are its public faces.
#pragma once

#include "core/net/event.h"
#include "core/net/options.h"
#include "core/net/trust.h"
#include "core/net/udp_socket.h"

#include <ngtcp2/ngtcp2.h>
#include <asio/awaitable.hpp>

#include <array>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo::net::detail {

class QuicConnection;

class UdpEndpoint : public std::enable_shared_from_this<UdpEndpoint> {
 public:
  // open binds the socket; for a server, `server` holds its options and certificate.
  struct ServerSide {
    ServerOptions options;
    Credentials credentials;
  };
  static std::expected<std::shared_ptr<UdpEndpoint>, TransportError> open(const asio::ip::udp::endpoint& local,
                                                                          std::optional<ServerSide> server);

  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;
  ~UdpEndpoint();

  // start begins reading; any thread.
  void start();
  // shutdown closes every connection and the socket (io thread).
  void shutdown(const std::string& reason);

  // add registers a new connection (client side) under its first connection ID.
  void add(const std::shared_ptr<QuicConnection>& connection);
  // associate and dissociate route a connection ID to a registered connection, or stop doing so.
  void associate(const std::string& key, QuicConnection* connection);
  void dissociate(const std::string& key);
  // remove forgets an ended connection.
  void remove(QuicConnection* connection);

  // send sends datagrams (see UdpSocket::send).
  SendResult send(const SocketAddress& peer, std::span<const std::uint8_t> data, std::size_t segment);
  // wait_writable asks for `connection` to be written again once the socket takes data.
  void wait_writable(const std::shared_ptr<QuicConnection>& connection);

  // connection_accepted queues a server connection whose handshake completed.
  void connection_accepted(const std::shared_ptr<QuicConnection>& connection);
  // accept waits for the next such connection.
  asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> accept();

  // reset_token derives the stateless reset token of a connection ID from this endpoint's secret.
  bool reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;

  const SocketAddress& local() const { return socket_.local_address(); }
  bool maps_ipv4() const { return socket_.maps_ipv4(); }
  bool is_shut_down() const { return shut_down_; }

 private:
  explicit UdpEndpoint(UdpSocket socket, std::optional<ServerSide> server);

  void arm_read();
  void on_readable();
  void handle_datagram(const SocketAddress& peer, std::span<std::uint8_t> datagram);
  void accept_new(const SocketAddress& peer, std::span<std::uint8_t> datagram);
  void send_version_negotiation(const SocketAddress& peer, const ngtcp2_version_cid& vc);
  void send_stateless_reset(const SocketAddress& peer, std::span<const std::uint8_t> datagram,
                            const ngtcp2_version_cid& vc);
  // validate_address returns the destination ID the client first used when `header` carries a
  // Retry token this endpoint gave to `peer` in the last seconds; otherwise it answers with a
  // Retry (no token) or a refusal (a token that does not hold) and returns nothing.
  std::optional<ngtcp2_cid> validate_address(const SocketAddress& peer, const ngtcp2_pkt_hd& header);
  void send_retry(const SocketAddress& peer, const ngtcp2_pkt_hd& header);
  void refuse(const SocketAddress& peer, const ngtcp2_pkt_hd& header, std::uint64_t code, std::string_view reason);

  // PeerCount is what one client address holds: connections, and those still in the handshake.
  struct PeerCount {
    std::size_t connections = 0;
    std::size_t handshakes = 0;
  };
  bool has_room_for(const std::string& peer_key) const;
  void count_handshake_done(QuicConnection* connection);
  void uncount(QuicConnection* connection);

  UdpSocket socket_;
  std::optional<ServerSide> server_;
  std::array<std::uint8_t, 32> secret_{};
  bool shut_down_ = false;
  bool write_wait_armed_ = false;

  std::unordered_map<QuicConnection*, std::shared_ptr<QuicConnection>> connections_;
  std::unordered_map<std::string, QuicConnection*> routes_;
  std::vector<std::shared_ptr<QuicConnection>> touched_;
  std::vector<std::weak_ptr<QuicConnection>> writers_;

  // peers_ counts by client address (address_key); counted_ says under which address each
  // server connection is counted and whether it still counts as a handshake.
  struct Counted {
    std::string peer;
    bool handshaking = true;
  };
  std::unordered_map<std::string, PeerCount> peers_;
  std::unordered_map<QuicConnection*, Counted> counted_;

  std::deque<std::shared_ptr<QuicConnection>> accepted_;
  Event accept_event_;

  std::vector<std::uint8_t> receive_buffer_;
};

}  // namespace kelvo::net::detail
