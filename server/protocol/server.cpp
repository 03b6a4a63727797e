/*
 * Opens a listener with transport settings fixed from the options, then runs two detached
 * coroutines on the io executor. One accepts connections and spawns serve_connection for each; the
 * other collects garbage on a timer. Both share the ServerContext. stop marks the context stopped,
 * closes the listener and, off the io thread, polls until the context's active count reaches zero.
 */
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
    // Any failed accept ends the loop for good; no later connection is taken.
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
  // Checked only between passes: a running collection or a pending timer wait finishes first. The
  // Activity lives only in the inner block, so the sleep between passes does not count as active.
  while (!listener.expired() && !context->stopped) {
    {
      Activity activity(*context);
      auto collect = [&store] { return store.collect_garbage(); };
      // The collection runs on the blocking pool so the io thread keeps serving connections
      // meanwhile.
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
  // These three fields overwrite whatever the caller set in transport; the default parallelism of
  // 16 gives 18 streams.
  options.transport.max_streams = streams_for(options.parallelism);
  options.transport.first_connection_window = FIRST_CONNECTION_WINDOW;
  options.transport.send_buffer = SERVER_SEND_BUFFER;
  auto listener = net::listen(local, options.transport);
  if (!listener) return std::unexpected(to_string(listener.error()));
  return std::make_unique<Server>(store, std::move(*listener), std::move(options));
}

Server::Server(Store& store, std::shared_ptr<net::Listener> listener, ServeOptions options)
    : listener_(std::move(listener)),
      options_(std::move(options)),
      context_(std::make_shared<ServerContext>(store, options_.parallelism, options_.announced, options_.limits)) {
  // Both coroutines hold the context by shared_ptr and so outlive the Server; the collector
  // receives the listener as a weak_ptr.
  asio::co_spawn(net::io_executor(), accept_loop(listener_, context_), asio::detached);
  asio::co_spawn(net::io_executor(), collect_garbage_periodically(listener_, context_, options_.gc_interval),
                 asio::detached);
}

Server::~Server() { stop(); }

asio::ip::udp::endpoint Server::local() const { return listener_->local(); }

void Server::stop() {
  context_->stopped = true;
  listener_->close();
  // Sign-ins still waiting are refused; those under way finish.
  context_->sign_ins.stop();
  // The store may be closed once no session or collection uses it any more. Every connection is
  // closed, so what is left is work on the blocking pool, which ends by itself.
  if (net::in_io_thread()) return;
  // Polls every 10 ms and logs every 1000 polls, about every ten seconds. Sleeping here on the io
  // thread would block the coroutines that must finish, hence the early return.
  for (int waited = 0; context_->active > 0; ++waited) {
    if (waited > 0 && waited % 1000 == 0)
      log_line(0, "stopping: waiting for " + std::to_string(context_->active.load()) + " tasks");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kelvo::server
