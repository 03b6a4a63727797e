/*
 * Runs a QUIC test server on loopback: start_connections listens on a UDP endpoint and spawns
 * accept_connections, which detaches one handler coroutine per accepted connection. start wraps a
 * stream handler into a connection handler running accept_streams, which detaches one coroutine
 * per accepted stream. All coroutines run on net::io_executor() and their accept loops end when
 * accept yields no value. The destructor closes the listener, and connect builds a client endpoint
 * and connects through it.
 */
#include "tests/support/stream_server.h"

#include <asio/detached.hpp>

namespace kelvo::test {
namespace {

asio::awaitable<void> accept_streams(std::shared_ptr<net::Connection> connection, StreamServer::StreamHandler handler) {
  for (;;) {
    // Each stream gets its own detached coroutine, so a handler that stalls does not hold up the
    // next accept.
    auto stream = co_await connection->accept_stream();
    if (!stream) co_return;
    // The handler travels inside the spawned function, so its captures outlive its coroutine.
    asio::co_spawn(
        net::io_executor(),
        [handler, stream = std::move(*stream)]() mutable -> asio::awaitable<void> {
          co_await handler(std::move(stream));
        },
        asio::detached);
  }
}

asio::awaitable<void> accept_connections(std::shared_ptr<net::Listener> listener,
                                         StreamServer::ConnectionHandler handler) {
  for (;;) {
    // Ends the loop once accept yields no connection.
    auto connection = co_await listener->accept();
    if (!connection) co_return;
    asio::co_spawn(
        net::io_executor(),
        [handler, connection = std::move(*connection)]() mutable -> asio::awaitable<void> {
          co_await handler(std::move(connection));
        },
        asio::detached);
  }
}

}  // namespace

std::unique_ptr<StreamServer> StreamServer::start(const net::ServerOptions& options, StreamHandler handler,
                                                  const std::string& bind) {
  return start_connections(
      options,
      [handler = std::move(handler)](std::shared_ptr<net::Connection> connection) {
        // The lambda keeps its own copy of the handler, and each call hands accept_streams another
        // copy.
        return accept_streams(std::move(connection), handler);  // takes both by value
      },
      bind);
}

std::unique_ptr<StreamServer> StreamServer::start_connections(const net::ServerOptions& options,
                                                              ConnectionHandler handler, const std::string& bind) {
  // Port 0 lets the system pick a free port; local() below reads back the one chosen.
  auto listener = net::listen(asio::ip::udp::endpoint(asio::ip::make_address(bind), 0), options);
  if (!listener) {
    std::fprintf(stderr, "StreamServer: %s\n", listener.error().text.c_str());
    // Aborts instead of returning null, so a test never gets a server without a listener.
    std::abort();
  }
  auto server = std::unique_ptr<StreamServer>(new StreamServer());
  server->listener_ = *listener;
  server->address_ = (*listener)->local();
  // The accept loop holds its own reference to the listener, keeping it alive while it accepts.
  asio::co_spawn(net::io_executor(), accept_connections(*listener, std::move(handler)), asio::detached);
  return server;
}

StreamServer::~StreamServer() { listener_->close(); }

asio::awaitable<std::expected<std::shared_ptr<net::Connection>, net::TransportError>> connect(
    const net::ClientOptions& options, asio::ip::udp::endpoint server, std::string name) {
  auto endpoint = net::client_endpoint(options);
  // A failure to make the client endpoint is returned as the connection's error.
  if (!endpoint) co_return std::unexpected(endpoint.error());
  co_return co_await (*endpoint)->connect(server, name);
}

}  // namespace kelvo::test
