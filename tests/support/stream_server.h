// StreamServer: a QUIC test server on loopback that runs a given coroutine for every stream a
// client opens; and the client-side helpers the transport tests share.
//
//   auto pki = test::TestPki::make();
//   auto server = test::StreamServer::start(pki->server_options(), [](net::Stream s) -> asio::awaitable<void> {
//     ... echo, reset, stall ...
//   });
//   auto connection = test::run(test::connect(*pki, server->address()));
#pragma once

#include "core/net/client_endpoint.h"
#include "core/net/listener.h"
#include "core/net/runtime.h"
#include "tests/support/test_pki.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace kelvo::test {

class StreamServer {
 public:
  using StreamHandler = std::function<asio::awaitable<void>(net::Stream)>;
  using ConnectionHandler = std::function<asio::awaitable<void>(std::shared_ptr<net::Connection>)>;

  // start listens on `bind` (port 0: any free port) and runs `handler` for every stream.
  static std::unique_ptr<StreamServer> start(const net::ServerOptions& options, StreamHandler handler,
                                             const std::string& bind = "127.0.0.1");
  // start_connections runs `handler` for every connection instead.
  static std::unique_ptr<StreamServer> start_connections(const net::ServerOptions& options, ConnectionHandler handler,
                                                         const std::string& bind = "127.0.0.1");
  ~StreamServer();

  // address is where clients reach the server.
  asio::ip::udp::endpoint address() const { return address_; }

 private:
  std::shared_ptr<net::Listener> listener_;
  asio::ip::udp::endpoint address_;
};

// connect makes a client endpoint with `options` and connects to `server` as `name`.
asio::awaitable<std::expected<std::shared_ptr<net::Connection>, net::TransportError>> connect(
    const net::ClientOptions& options, asio::ip::udp::endpoint server, std::string name = "localhost");

// run runs `task` on the io thread and returns its result; a task still running after `limit`
// is a hung test: it reports and aborts.
template <typename T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto future = asio::co_spawn(net::io_executor(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test task still running after %lld s\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  return future.get();
}

}  // namespace kelvo::test
