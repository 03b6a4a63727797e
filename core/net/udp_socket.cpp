/*
 * Wraps a non-blocking asio UDP socket for QUIC: open sets large kernel buffers, receive offload
 * and don't-fragment path MTU discovery before binding; send hands a run of equal-sized packets to
 * the kernel in one sendmsg with UDP_SEGMENT, or sends them one by one when segmentation is off or
 * unsupported; receive reads one possibly coalesced run and takes its datagram size from the
 * UDP_GRO control message. SocketAddress converts between asio endpoints and the raw sockaddr form
 * used by the system calls.
 */
#include "core/net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace kelvo::net::detail {
namespace {

// SOCKET_BUFFER is the kernel buffer asked for in each direction. A receiver that is off the CPU
// for a few milliseconds (two busy cores are enough) must find its datagrams still queued: at
// loopback speed 16 MiB is about 40 ms of data, where the small default drops them by thousands.
constexpr int SOCKET_BUFFER = 16 * 1024 * 1024;

int set_option(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof(value)); }

// set_buffer asks for `size` bytes of buffer: beyond the system's cap (net.core.rmem_max and
// wmem_max) where the process may (CAP_NET_ADMIN), up to the cap otherwise.
void set_buffer(int fd, int forced, int capped, int size) {
  // The forced option needs privilege; when it fails, the capped option asks for the same size and
  // gets at most the system cap.
  if (set_option(fd, SOL_SOCKET, forced, size) != 0) (void)set_option(fd, SOL_SOCKET, capped, size);
}

}  // namespace

SocketAddress SocketAddress::from(const asio::ip::udp::endpoint& endpoint) {
  return from(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

SocketAddress SocketAddress::from(const sockaddr* address, socklen_t length) {
  SocketAddress result;
  // The length is clamped so the copy can never overrun the storage.
  length = std::min<socklen_t>(length, sizeof(result.storage));
  std::memcpy(&result.storage, address, length);
  result.length = length;
  return result;
}

asio::ip::udp::endpoint SocketAddress::to_endpoint() const {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

bool SocketAddress::is_loopback() const {
  auto address = to_endpoint().address();
  // A v4-mapped address is converted to IPv4 first, since the IPv6 loopback test only matches ::1.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::expected<UdpSocket, TransportError> UdpSocket::open(const asio::any_io_executor& executor,
                                                         const asio::ip::udp::endpoint& local) {
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.open(local.protocol(), ec);
  if (ec) return std::unexpected(TransportError{"cannot create UDP socket: " + ec.message()});
  bool dual_stack = local.address().is_v6() && local.address().is_unspecified();
  // Only the IPv6 wildcard is made dual-stack; a specific IPv6 address stays as the system
  // defaults leave it.
  if (dual_stack) socket.set_option(asio::ip::v6_only(false), ec);
  if (ec) return std::unexpected(TransportError{"cannot make the UDP socket dual-stack: " + ec.message()});
  socket.non_blocking(true, ec);
  int fd = socket.native_handle();
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, SOCKET_BUFFER);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, SOCKET_BUFFER);
  (void)set_option(fd, SOL_UDP, UDP_GRO, 1);
  // QUIC packets must not be fragmented on the way.
  if (local.address().is_v6()) {
    (void)set_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IP_PMTUDISC_DO);
  }
  // A dual-stack socket also carries IPv4 traffic, so it gets the IPv4 option as well.
  if (local.address().is_v4() || dual_stack) {
    (void)set_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  }
  socket.bind(local, ec);
  if (ec) {
    return std::unexpected(TransportError{"cannot bind UDP socket to " + local.address().to_string() + " port " +
                                          std::to_string(local.port()) + ": " + ec.message()});
  }
  UdpSocket result(std::move(socket));
  // With port 0 in `local`, the bound address read back here carries the port the system chose.
  result.local_ = SocketAddress::from(result.socket_.local_endpoint(ec));
  // Any IPv6 socket is marked, including one bound to a specific IPv6 address.
  result.maps_ipv4_ = local.address().is_v6();
  return result;
}

SendResult UdpSocket::send(const SocketAddress& peer, std::span<const std::uint8_t> data, std::size_t segment) {
  // A single datagram, or a socket where segmentation was turned off, goes through plain sendto.
  if (data.size() <= segment || !gso_) return send_one_by_one(peer, data, segment);

  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(peer.get());
  msg.msg_namelen = peer.length;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The segment size travels in a 16-bit control field; with data of 3000 bytes and segment 1200,
  // the kernel emits 1200, 1200 and 600.
  std::uint16_t segment_size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &segment_size, sizeof(segment_size));

  ssize_t n;
  do {
    n = sendmsg(socket_.native_handle(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  // A segmented send is all or nothing, so success reports the whole buffer.
  if (n >= 0) return {SendStatus::Sent, data.size()};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendStatus::WouldBlock, 0};
  if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
    // The device or kernel cannot segment: fall back for good.
    gso_ = false;
    return send_one_by_one(peer, data, segment);
  }
  return {SendStatus::Failed, 0};
}

SendResult UdpSocket::send_one_by_one(const SocketAddress& peer, std::span<const std::uint8_t> data,
                                      std::size_t segment) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    std::size_t length = std::min(segment, data.size() - sent);
    ssize_t n;
    do {
      n = sendto(socket_.native_handle(), data.data() + sent, length, 0, peer.get(), peer.length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // `sent` counts whole datagrams already out: sending 3000 bytes in 1200-byte segments and
      // blocking on the second returns 1200, so the caller resumes at byte 1200.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendStatus::WouldBlock, sent};
      return {SendStatus::Failed, sent};
    }
    sent += length;
  }
  return {SendStatus::Sent, sent};
}

std::optional<Received> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  Received result;
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_name = &result.peer.storage;
  msg.msg_namelen = sizeof(result.peer.storage);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(socket_.native_handle(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  // Any error, including EAGAIN when nothing is queued, ends the caller's receive loop.
  if (n < 0) return std::nullopt;
  result.size = static_cast<std::size_t>(n);
  // Without a UDP_GRO message the whole receive is one datagram.
  result.segment = result.size;
  result.peer.length = msg.msg_namelen;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(cm), sizeof(segment));
      // A zero or negative segment value is ignored, keeping the whole receive as one datagram.
      if (segment > 0) result.segment = static_cast<std::size_t>(segment);
    }
  }
  return result;
}

}  // namespace kelvo::net::detail
