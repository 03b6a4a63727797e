// Connection: one QUIC connection, client or server side, shared by everything that uses it.
//
// A client gets one from ClientEndpoint::connect (handshake done, server verified); a server
// from Listener::accept. Streams are opened by the client and accepted by the server. The
// connection stays open while any Connection pointer or any of its Streams is held; dropping the
// last one closes it. Its error text says why it ended. Coroutine members run on the io thread;
// is_closed, error and close may be called from any thread. A coroutine member whose caller is
// cancelled stops waiting and fails with "operation cancelled".
//
//   auto connection = co_await endpoint->connect(address, "drive.example.org");
//   if (!connection) return fail(connection.error().text);
//   auto control = co_await (*connection)->open_stream();
#pragma once

#include "core/net/options.h"
#include "core/net/stream.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kelvo::net {

namespace detail {
class UdpEndpoint;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<detail::QuicConnection> core, std::shared_ptr<detail::UdpEndpoint> endpoint);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // handshake waits until the TLS handshake completed; its error says why it failed.
  asio::awaitable<std::expected<void, TransportError>> handshake();

  // open_stream opens a new bidirectional stream, waiting while the peer's stream limit is
  // reached. It fails once the connection has ended, with the connection's error.
  asio::awaitable<std::expected<Stream, TransportError>> open_stream();

  // accept_stream waits for the next stream the peer opened.
  asio::awaitable<std::expected<Stream, TransportError>> accept_stream();

  // wait_closed waits until the connection has ended and returns why.
  asio::awaitable<TransportError> wait_closed();

  // is_closed is true once the connection has ended for any reason.
  bool is_closed() const;

  // error is the text of why the connection ended; nothing while it is open.
  std::optional<TransportError> error() const;

  // open_full_window lifts a server connection's first, small connection window
  // (ServerOptions::first_connection_window), once the peer has earned the full one; any thread.
  void open_full_window();

  // close ends the connection now with application error `code` (0: no error).
  void close(std::uint64_t code = 0);

  // remote is the peer's address (io thread: it changes if the peer migrates).
  asio::ip::udp::endpoint remote() const;

 private:
  std::shared_ptr<detail::QuicConnection> core_;
  std::shared_ptr<detail::UdpEndpoint> endpoint_;
};

// address_key names what one client holds: its IPv4 address (also when mapped into IPv6), or
// the /64 of its IPv6 address, the block one subscriber is usually given whole ("2001:db8::/64").
// Ports are left out: a client opens as many as it likes. Limits per client count by this key.
std::string address_key(const asio::ip::address& address);

}  // namespace kelvo::net
