/*
 * Keeps the run's one connection in a function-local static and ends every run through leave,
 * which flushes both streams, drops that connection and waits on an empty coroutine before calling
 * _Exit. Output goes through dump, which replaces invalid UTF-8, and the token comes from
 * KELVO_TOKEN before the keyring.
 */
#include "cli/cli.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "desktop/kit/keychain.h"

namespace kelvo::cli {

KelvoConnection::Ptr& open_connection() {
  // A function-local static gives one shared slot, created on first use: connect fills it and
  // leave empties it.
  static KelvoConnection::Ptr connection;
  return connection;
}

[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (open_connection()) {
    open_connection().reset();
    // The close was posted to the io thread; anything posted after it runs after it.
    net::block_on([]() -> asio::awaitable<void> { co_return; }());
  }
  // _Exit runs no destructors or atexit handlers, which is why both streams are flushed and the
  // connection is dropped by hand above.
  std::_Exit(status);
}

void warn(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "kelvo: %s\n", message.c_str());
}

[[noreturn]] void die(const std::string& message) {
  warn(message);
  leave(1);
}

std::string dump(const json& j, int indent) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

void Cli::print(const json& j) const { std::cout << dump(j) << '\n'; }

void Cli::print_reply(const std::string& reply) const {
  auto parsed = json::parse(reply, nullptr, false);
  // Parsing without exceptions yields a discarded value for text that is not JSON, and such a
  // reply is printed verbatim, as every reply is under --json.
  std::cout << (json_output || parsed.is_discarded() ? reply : dump(parsed, 2)) << '\n';
}

QString Cli::keychain_account() const { return QString::fromStdString(server); }

std::string Cli::token() const {
  // An empty KELVO_TOKEN counts as unset, so the keyring is tried next.
  if (const char* env = std::getenv("KELVO_TOKEN"); env && *env) return env;
  auto stored = Keychain::loadToken(keychain_account());
  if (!stored || stored->isEmpty()) die("not signed in to " + server + " (kelvo login, or set KELVO_TOKEN)");
  return stored->toStdString();
}

KelvoConnection& Cli::connect() const {
  open_connection() = run(KelvoConnection::connect(server, token()));
  return *open_connection();
}

}  // namespace kelvo::cli
