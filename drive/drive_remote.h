// DriveRemote: the drive's one connection to the server, kept alive by itself.
//
// A keeper thread signs in with the server and token of the connection file, and signs in again
// whenever the connection is lost or the file names another server or token (the application
// rewrites it after every sign-in), waiting longer after each failed attempt (1 s doubling up to
// 30 s). Reads ask `connection()` for the live connection and get none while the server cannot be
// reached, so they fail at once instead of hanging. The home prefix learnt at sign-in is kept for
// the next run (HomeRoot), so the drive knows its keys before it reaches the server.
//
//   DriveRemote remote({.load = read_connection_file, .on_connected = [&] { refresh(); }});
//   remote.start();
//   if (auto c = remote.wait_connection(deadline)) ... c->manifest(key) ...
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/connection/kelvo_connection.h"
#include "core/net/runtime.h"
#include "drive/listing.h"

namespace kelvo::drive {

using Clock = std::chrono::steady_clock;

struct RemoteSettings {
  std::string server;
  std::string token;
  friend bool operator==(const RemoteSettings&, const RemoteSettings&) = default;
};

struct DriveRemoteOptions {
  // load reads the connection file; nothing when there is none (the drive then stays offline).
  std::function<std::optional<RemoteSettings>()> load;
  // on_connected runs on the keeper thread after every sign-in, with the home prefix ("alice/").
  std::function<void(const std::string& home_prefix)> on_connected;
  // on_failed runs on the keeper thread after every failed sign-in (also when there is no
  // connection file to sign in with).
  std::function<void()> on_failed;
  // log receives one line per sign-in, failure and loss.
  std::function<void(const std::string&)> log;
  ConnectOptions connect;
  // check_interval is how often a live connection and the connection file are looked at.
  std::chrono::milliseconds check_interval{2000};
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30'000};
  std::chrono::milliseconds connect_deadline{15'000};
};

// wait_until runs `operation` on the core's runtime and waits for its result until `deadline`;
// nothing when the deadline came first (the operation then runs on, its result unused).
template <typename T>
std::optional<T> wait_until(asio::awaitable<T> operation, Clock::time_point deadline) {
  auto result = asio::co_spawn(net::io_executor(), std::move(operation), asio::use_future);
  if (result.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// fetch_listing lists every key below `home_prefix` ("alice/") and stats them all in one pipelined
// batch; keys that do not start with the prefix are left out. It fails with the first error of
// either step.
asio::awaitable<KelvoResult<Listing>> fetch_listing(KelvoConnection::Ptr connection, std::string home_prefix);

// account_of names an account as the outbox records it: "server|alice/".
std::string account_of(const std::string& server, const std::string& home_prefix);

// RemoteSession is one consistent view of the remote: the live connection (or null), the home
// prefix of the account it is signed in to, and that account's name (account_of).
struct RemoteSession {
  KelvoConnection::Ptr connection;
  std::string home_prefix;
  std::string account;
};

// RemoteState: Connecting during the first sign-in and after the connection file changed; Offline
// once a sign-in failed or the connection was lost, until a sign-in succeeds.
enum class RemoteState { Connecting, Online, Offline };

class DriveRemote {
 public:
  explicit DriveRemote(DriveRemoteOptions options);
  ~DriveRemote();
  DriveRemote(const DriveRemote&) = delete;
  DriveRemote& operator=(const DriveRemote&) = delete;

  void start();
  void stop();

  // connection is the live connection, or null.
  KelvoConnection::Ptr connection() const;
  RemoteSession session() const;
  // wait_connection waits while a sign-in is under way (never past `deadline`) and returns the
  // live connection, or null when there is none.
  KelvoConnection::Ptr wait_connection(Clock::time_point deadline) const;
  RemoteState state() const;
  // home_prefix is "" until the first sign-in of any run.
  std::string home_prefix() const;
  void set_home_prefix(std::string prefix);

  // lost tells the keeper that an operation on `connection` failed as a lost connection would:
  // if the connection is closed, it signs in again at once.
  void lost(const KelvoConnection::Ptr& connection);
  // wake makes the keeper look at the connection file now.
  void wake();

 private:
  void keep();
  void attempt(const RemoteSettings& settings);
  void log(const std::string& line) const;
  bool stopping() const;

  DriveRemoteOptions options_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  KelvoConnection::Ptr connection_;
  std::optional<RemoteSettings> settings_;  // those of connection_
  RemoteState state_ = RemoteState::Connecting;
  std::string home_prefix_;
  bool stopping_ = false;
  bool woken_ = false;
  std::chrono::milliseconds backoff_{0};
  std::thread keeper_;
};

}  // namespace kelvo::drive
