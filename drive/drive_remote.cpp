/*
 * Keeps one signed-in connection to the server on a keeper thread, and builds listings of every
 * object below the home prefix. start spawns the keeper. Each round, keep loads the settings and
 * keeps a live, matching connection, checking it again every check_interval. Otherwise keep drops
 * the connection, calls attempt, and backs off with doubling waits. attempt connects on the io
 * executor within connect_deadline and publishes the connection, state and prefix together under
 * lock_. The readers (connection, session and state) treat a closed connection as gone. lost and
 * wake cut the keeper's wait short, and stop ends and joins it.
 */
#include "drive/drive_remote.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "core/net/runtime.h"

namespace kelvo::drive {

// list_and_stat lists every key below the prefix and stats them in one pipelined batch.
static asio::awaitable<KelvoResult<Listing>> list_and_stat(KelvoConnection::Ptr connection, std::string home_prefix);

// Only a not-found failure is retried, and at most three attempts are made in all. For example, if
// the first attempt fails with not-found and the second succeeds, the second result is returned.
// Other errors are returned at once.
asio::awaitable<KelvoResult<Listing>> fetch_listing(KelvoConnection::Ptr connection, std::string home_prefix) {
  // A key deleted between the list and its stat fails the stats; a new listing no longer has it.
  for (int attempt = 1;; ++attempt) {
    auto listing = co_await list_and_stat(connection, home_prefix);
    if (listing || attempt == 3 || !is_not_found(listing.error())) co_return listing;
  }
}

static asio::awaitable<KelvoResult<Listing>> list_and_stat(KelvoConnection::Ptr connection, std::string home_prefix) {
  auto listed = co_await connection->list(home_prefix);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<std::string> keys;
  keys.reserve(listed->size());
  for (std::string& key : *listed) {
    // Keys outside the prefix, and the prefix key itself, are skipped. With prefix "h/", key
    // "h/a.txt" becomes the object "a.txt".
    if (key.starts_with(home_prefix) && key.size() > home_prefix.size()) keys.push_back(std::move(key));
  }
  // The loop below pairs (*stats)[i] with keys[i], so it relies on stat_many answering in request
  // order.
  auto stats = co_await connection->stat_many(keys);
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  Listing listing;
  listing.home_prefix = home_prefix;
  listing.objects.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    listing.objects.push_back({keys[i].substr(home_prefix.size()), (*stats)[i].size, (*stats)[i].mtime});
  }
  co_return listing;
}

DriveRemote::DriveRemote(DriveRemoteOptions options) : options_(std::move(options)) {}

DriveRemote::~DriveRemote() { stop(); }

void DriveRemote::start() {
  std::lock_guard guard(lock_);
  // A second start does nothing while the keeper thread is joinable.
  if (!keeper_.joinable()) keeper_ = std::thread([this] { keep(); });
}

// stopping_ is set under lock_ so that the keeper's waits, whose predicates test it, wake up. The
// join happens outside the lock because the keeper needs lock_ to leave its loop.
void DriveRemote::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (keeper_.joinable()) keeper_.join();
}

KelvoConnection::Ptr DriveRemote::connection() const {
  std::lock_guard guard(lock_);
  if (connection_ && connection_->is_closed()) return nullptr;
  return connection_;
}

// Waits until stop is called, the state leaves Connecting, or the deadline passes. It then returns
// whatever connection is current, which may be null.
KelvoConnection::Ptr DriveRemote::wait_connection(Clock::time_point deadline) const {
  std::unique_lock guard(lock_);
  changed_.wait_until(guard, deadline, [&] { return stopping_ || state_ != RemoteState::Connecting; });
  if (connection_ && connection_->is_closed()) return nullptr;
  return connection_;
}

std::string account_of(const std::string& server, const std::string& home_prefix) { return server + "|" + home_prefix; }

RemoteSession DriveRemote::session() const {
  std::lock_guard guard(lock_);
  if (!connection_ || !settings_ || connection_->is_closed()) return {};
  return {connection_, home_prefix_, account_of(settings_->server, home_prefix_)};
}

RemoteState DriveRemote::state() const {
  std::lock_guard guard(lock_);
  // Reports Offline as soon as the connection closes, before the keeper has noticed.
  if (state_ == RemoteState::Online && connection_ && connection_->is_closed()) return RemoteState::Offline;
  return state_;
}

std::string DriveRemote::home_prefix() const {
  std::lock_guard guard(lock_);
  return home_prefix_;
}

void DriveRemote::set_home_prefix(std::string prefix) {
  std::lock_guard guard(lock_);
  home_prefix_ = std::move(prefix);
}

// A closed current connection wakes the keeper. A report about an open connection, or about one
// already replaced, changes nothing.
void DriveRemote::lost(const KelvoConnection::Ptr& connection) {
  std::lock_guard guard(lock_);
  if (connection && connection == connection_ && connection->is_closed()) {
    woken_ = true;
    changed_.notify_all();
  }
}

void DriveRemote::wake() {
  std::lock_guard guard(lock_);
  woken_ = true;
  changed_.notify_all();
}

bool DriveRemote::stopping() const {
  std::lock_guard guard(lock_);
  return stopping_;
}

void DriveRemote::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

void DriveRemote::keep() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    woken_ = false;
    guard.unlock();
    // Settings are loaded without the lock, so readers are not blocked. stopping_ is checked again
    // once the lock is retaken.
    const std::optional<RemoteSettings> settings = options_.load ? options_.load() : std::nullopt;
    guard.lock();
    if (stopping_) break;
    // Changed settings make even an open connection count as not live, which forces a new sign-in.
    const bool live = connection_ && !connection_->is_closed() && settings == settings_;
    if (live) {
      changed_.wait_for(guard, options_.check_interval, [&] { return stopping_ || woken_; });
      continue;
    }
    if (connection_) {
      // A lost connection most likely means an unreachable server: reads fail at once until a
      // sign-in succeeds. New settings are worth waiting for.
      const bool lost = connection_->is_closed();
      log(lost ? "connection lost" : "connection file changed: signing in again");
      connection_.reset();
      settings_.reset();
      // Connecting, rather than Offline, makes wait_connection keep waiting for the new sign-in.
      state_ = lost ? RemoteState::Offline : RemoteState::Connecting;
      changed_.notify_all();
    }
    if (settings) {
      guard.unlock();
      attempt(*settings);
      guard.lock();
      // After a successful sign-in, the loop starts its next round at once without backing off,
      // and attempt has reset backoff_ to 0.
      if (connection_) continue;
    } else {
      state_ = RemoteState::Offline;
      changed_.notify_all();
      guard.unlock();
      if (options_.on_failed) options_.on_failed();
      guard.lock();
    }
    // For example, with first_backoff at 1 s and max_backoff at 30 s, failures wait 1, 2, 4, 8,
    // 16, 30, 30 s.
    backoff_ = backoff_.count() == 0 ? options_.first_backoff : std::min(backoff_ * 2, options_.max_backoff);
    changed_.wait_for(guard, backoff_, [&] { return stopping_ || woken_; });
  }
}

void DriveRemote::attempt(const RemoteSettings& settings) {
  auto connecting =
      asio::co_spawn(net::io_executor(), KelvoConnection::connect(settings.server, settings.token, options_.connect),
                     asio::use_future);
  std::string failure;
  KelvoConnection::Ptr connection;
  const Clock::time_point deadline = Clock::now() + options_.connect_deadline;
  // The future is polled every 100 ms, so a stop or the deadline is noticed without waiting for
  // the connect to finish.
  auto ready = [&] { return connecting.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready; };
  while (!ready() && Clock::now() < deadline && !stopping()) {
  }
  // A future still not ready here means the deadline passed or stop was called.
  if (connecting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    failure = "connection failed: no answer from " + settings.server;
  } else if (auto made = connecting.get(); !made) {
    failure = made.error().message;
  } else {
    connection = std::move(*made);
  }
  if (!connection) {
    log("sign-in failed: " + failure);
    {
      std::lock_guard guard(lock_);
      state_ = RemoteState::Offline;
      changed_.notify_all();
    }
    if (options_.on_failed) options_.on_failed();
    return;
  }
  const std::optional<std::string> home = connection->home_bucket();
  // The prefix is the home bucket followed by "/", or empty when there is no home bucket.
  const std::string prefix = home && !home->empty() ? *home + "/" : std::string();
  {
    // Everything is published under one lock, so readers never see a connection without its
    // settings or prefix. backoff_ is reset here.
    std::lock_guard guard(lock_);
    connection_ = connection;
    settings_ = settings;
    state_ = RemoteState::Online;
    home_prefix_ = prefix;
    backoff_ = std::chrono::milliseconds(0);
    changed_.notify_all();
  }
  log("signed in to " + settings.server);
  // on_connected runs outside lock_, so it can call back into this object.
  if (options_.on_connected) options_.on_connected(prefix);
}

}  // namespace kelvo::drive
