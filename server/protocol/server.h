// Server: a listening reference server over a Store: accepts connections, serves each, and
// collects garbage periodically. Used by `kelvo-server serve` and by tests, which run one
// in-process on a free port.
//
//   auto server = Server::start(*store, listen_options, udp::endpoint(address_v6::any(), 7443));
//   ...
//   (*server)->stop();
#pragma once

#include <asio/ip/udp.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/net/listener.h"
#include "core/net/options.h"
#include "server/protocol/session.h"

namespace kelvo::server {

struct ServeOptions {
  net::ServerOptions transport;  // certificate, key, limits
  std::uint16_t parallelism = 16;
  // announced are extra HelloAck capabilities every session receives ("links=...", "pages=...").
  std::vector<std::string> announced;
  // gc_interval is how often unreferenced chunks, expired tokens and links, and the trash entries
  // and earlier versions past their days are collected.
  std::chrono::seconds gc_interval{600};
  // limits bound what one client or account may hold.
  SessionLimits limits;
};

// FIRST_CONNECTION_WINDOW is the connection window of a client that has not signed in yet: room
// for its Hello and little else.
inline constexpr std::uint64_t FIRST_CONNECTION_WINDOW = 256 * 1024;

// SERVER_SEND_BUFFER is what each stream may hold of data sent and not yet acknowledged: with
// sixteen chunk streams, 8 MiB in flight, which keeps a path of 80 MB/s at 100 ms full; and,
// with a piece being read, the most a client that stops reading can pin per stream.
inline constexpr std::size_t SERVER_SEND_BUFFER = 512 * 1024;

// streams_for is the number of streams a client may hold at once: the control stream, the
// chunk streams granted, and one more for a chunk stream being closed while the next opens.
inline constexpr std::uint64_t streams_for(std::uint16_t parallelism) { return std::uint64_t{parallelism} + 2; }

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> start(Store& store, const asio::ip::udp::endpoint& local,
                                                                   ServeOptions options);
  ~Server();

  // local is the address listened on (with the port chosen for port 0).
  asio::ip::udp::endpoint local() const;

  // stop closes the listener and every connection. Called off the io thread, it returns once no
  // session uses the store any more, so the store may then be closed.
  void stop();

  Server(Store& store, std::shared_ptr<net::Listener> listener, ServeOptions options);

 private:
  std::shared_ptr<net::Listener> listener_;
  ServeOptions options_;
  std::shared_ptr<ServerContext> context_;
};

}  // namespace kelvo::server
