// Cli: one run of kelvo: its global options, its one connection, how it prints results and how
// it ends.
//
// Every failure ends the program at once: `die` prints the text after "kelvo: " on standard error
// and exits with status 1; `leave` exits with a status. Both close the connection on the way.
//
//   auto& c = cli.connect();                        // signs in with the session's token, or dies
//   auto keys = run(c.list(prefix));                // waits; dies with the error's text
//   cli.print({{"keys", keys}});
#pragma once

#include <QString>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <type_traits>

#include "core/connection/kelvo_connection.h"
#include "core/net/runtime.h"

namespace kelvo::cli {

using json = nlohmann::json;

// open_connection is this run's connection to the server, once made.
KelvoConnection::Ptr& open_connection();

// leave ends the program. The connection is closed on the way, so the server need not wait for
// its idle timeout; transfers still running are abandoned, not waited for.
[[noreturn]] void leave(int status);

// warn prints "kelvo: " and `message` on standard error, and the program goes on.
void warn(const std::string& message);

// die warns with `message` and leaves with status 1.
[[noreturn]] void die(const std::string& message);

// check returns the result's value, or dies with its error's text.
template <typename T>
T check(KelvoResult<T> result) {
  if (!result) die(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// run waits for `operation` on the core's runtime and checks its result.
template <typename T>
T run(asio::awaitable<KelvoResult<T>> operation) {
  return check(net::block_on(std::move(operation)));
}

// start runs `operation` on the core's runtime without waiting for it.
template <typename T>
std::future<KelvoResult<T>> start(asio::awaitable<KelvoResult<T>> operation) {
  return asio::co_spawn(net::io_executor(), std::move(operation), asio::use_future);
}

// dump writes JSON compactly; text the server sent that is not UTF-8 is replaced, not fatal.
std::string dump(const json& j, int indent = -1);

struct Cli {
  // server is "HOST:PORT"; json_output is --json.
  std::string server;
  bool json_output = false;

  // print writes `j` compactly on a line of standard output.
  void print(const json& j) const;

  // print_reply shows a JSON reply of the server: as sent with --json, indented otherwise.
  void print_reply(const std::string& reply) const;

  // keychain_account is the keyring account of the session: the server's address.
  QString keychain_account() const;

  // token is KELVO_TOKEN when set, else the session kept in the keyring; without either it dies.
  std::string token() const;

  // connect signs in with the session's token; the connection lives until the program leaves.
  KelvoConnection& connect() const;
};

}  // namespace kelvo::cli
