// drop_reply: the outcome of a request whose reply text nobody reads (an account or
// administration change): its error, or plain success. Serves the client's results
// (ClientResult) and the connection's (KelvoResult) alike.
//
//   co_return co_await lift(drop_reply(self_rpc(client, "set_password", request)));
//   auto granting = drop_reply(connection->admin_set_admin(name, true));
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <utility>

namespace kelvo {

template <typename E>
asio::awaitable<std::expected<void, E>> drop_reply(asio::awaitable<std::expected<std::string, E>> operation) {
  auto reply = co_await std::move(operation);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, E>{};
}

}  // namespace kelvo
