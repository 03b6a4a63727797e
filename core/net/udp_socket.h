// UdpSocket: the datagram socket under a QUIC endpoint, with batched sends and receives.
//
// Sends pass a buffer of equal-sized packets (the last may be shorter) in one system call using
// UDP generic segmentation offload (a UDP_SEGMENT control message) when the kernel supports it,
// and one datagram per call otherwise. Receives ask for generic receive offload (UDP_GRO), so one
// call can return many coalesced datagrams of one size, split again by the caller. The socket is
// non-blocking; readiness comes from the io_context.
//
//   auto socket = UdpSocket::open(io_executor(), udp::endpoint(asio::ip::address_v6::any(), 0));
//   socket->send(peer, batch, segment_size);
//   while (auto got = socket->receive(buffer)) handle(got->peer, buffer.first(got->size), got->segment);
#pragma once

#include "core/net/options.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace kelvo::net::detail {

// SocketAddress is a socket address in the form the system calls and ngtcp2 take.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  static SocketAddress from(const asio::ip::udp::endpoint& endpoint);
  static SocketAddress from(const sockaddr* address, socklen_t length);
  asio::ip::udp::endpoint to_endpoint() const;
  // is_loopback is true for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
  bool is_loopback() const;
};

// SendStatus tells how a send ended: everything went, the socket buffer is full (wait until
// writable and send the rest), or the datagrams could not be sent at all.
enum class SendStatus { Sent, WouldBlock, Failed };

struct SendResult {
  SendStatus status = SendStatus::Sent;
  // sent is how many bytes of the buffer left the socket (a multiple of the segment size).
  std::size_t sent = 0;
};

// Received describes one receive: `size` bytes from `peer`, made of datagrams of `segment` bytes
// each (the last may be shorter).
struct Received {
  std::size_t size = 0;
  std::size_t segment = 0;
  SocketAddress peer;
};

class UdpSocket {
 public:
  // open creates a socket bound to `local`. An IPv6 wildcard address makes a dual-stack socket
  // (IPV6_V6ONLY off), which reaches IPv4 peers through v4-mapped addresses.
  static std::expected<UdpSocket, TransportError> open(const asio::any_io_executor& executor,
                                                       const asio::ip::udp::endpoint& local);

  UdpSocket(UdpSocket&&) = default;
  UdpSocket& operator=(UdpSocket&&) = default;

  // local_address is the bound address (with the port the system chose).
  const SocketAddress& local_address() const { return local_; }

  // maps_ipv4 is true when IPv4 peers must be written as v4-mapped IPv6 addresses.
  bool maps_ipv4() const { return maps_ipv4_; }

  // send sends `data`, cut into datagrams of `segment` bytes, to `peer`.
  SendResult send(const SocketAddress& peer, std::span<const std::uint8_t> data, std::size_t segment);

  // receive reads one datagram (or one coalesced run of them) into `buffer`; nothing when no
  // datagram is waiting.
  std::optional<Received> receive(std::span<std::uint8_t> buffer);

  // handle is the asio socket, for readiness waits and closing.
  asio::ip::udp::socket& handle() { return socket_; }

 private:
  explicit UdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

  SendResult send_one_by_one(const SocketAddress& peer, std::span<const std::uint8_t> data, std::size_t segment);

  asio::ip::udp::socket socket_;
  SocketAddress local_;
  bool maps_ipv4_ = false;
  bool gso_ = true;
};

}  // namespace kelvo::net::detail
