#include "server/protocol/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/net/runtime.h"

#include <thread>
#include "server/protocol/log.h"

namespace kelvo::server {
namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<net::Listener> listener, std::shared_ptr<ServerContext> context) {
  for (;;) {
    auto connection = co_await listener->accept();
    if (!connection) co_return;
    asio::co_spawn(net::io_executor(), serve_connection(std::move(*connection), context), asio::detached);
  }
}

// collect_garbage_periodically runs until the listener closes (it holds it only weakly).
asio::awaitable<void> collect_garbage_periodically(std::weak_ptr<net::Listener> listener,
                                                   std::shared_ptr<ServerContext> context,
                                                   std::chrono::seconds interval) {
  asio::steady_timer timer(net::io_executor());
  Store& store = context->store;
  while (!listener.expired() && !context->stopped) {
    {
      Activity activity(*context);
      auto collect = [&store] { return store.collect_garbage(); };
      auto report = co_await net::run_blocking(collect);
      if (!report)
        log_line(0, "garbage collection failed: " + to_string(report.error()));
      else if (report->chunks.chunks_removed > 0)
        log_line(0, "garbage collection freed " + std::to_string(report->chunks.chunks_removed) + " chunks, " +
                        std::to_string(report->chunks.bytes_freed) + " bytes");
    }
    timer.expires_after(interval);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::start(Store& store, const asio::ip::udp::endpoint& local,
                                                                  ServeOptions options) {
  auto listener = net::listen(local, options.transport);
  if (!listener) return std::unexpected(to_string(listener.error()));
  return std::make_unique<Server>(store, std::move(*listener), std::move(options));
}

Server::Server(Store& store, std::shared_ptr<net::Listener> listener, ServeOptions options)
    : listener_(std::move(listener)),
      options_(std::move(options)),
      context_(std::make_shared<ServerContext>(store, options_.parallelism, options_.announced)) {
  asio::co_spawn(net::io_executor(), accept_loop(listener_, context_), asio::detached);
  asio::co_spawn(net::io_executor(), collect_garbage_periodically(listener_, context_, options_.gc_interval),
                 asio::detached);
}

Server::~Server() { stop(); }

asio::ip::udp::endpoint Server::local() const { return listener_->local(); }

void Server::stop() {
  context_->stopped = true;
  listener_->close();
  // The store may be closed once no session or collection uses it any more.
  if (net::in_io_thread()) return;
  for (int i = 0; i < 1000 && context_->active > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace kelvo::server
