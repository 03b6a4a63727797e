/*
 * Runs chunk fetches as coroutines on the network executor and lets callers wait for them.
 * pending_ maps each hash to one shared Pending record: start registers it under lock_ and spawns
 * the fetch, whose sink stores the bytes in the cache, and finish marks it done, counts it, erases
 * it and wakes every waiter on finished_. fetch waits on that record until its deadline, while
 * fetch_ahead only starts fetches.
 */
#include "drive/chunk_fetcher.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cerrno>

#include "core/net/runtime.h"

namespace kelvo::drive {

ChunkFetcher::ChunkFetcher(DriveRemote& remote, ChunkCache& cache) : remote_(remote), cache_(cache) {}

std::expected<void, int> ChunkFetcher::fetch(const ChunkRef& ref, Clock::time_point deadline) {
  // Checked before anything else, so a cached chunk never waits for a connection.
  if (cache_.contains(ref.hash)) return {};
  // Obtained before lock_ is taken, so waiting for the server does not hold up other callers; a
  // caller that joins a running fetch never uses it.
  KelvoConnection::Ptr connection = remote_.wait_connection(deadline);
  std::unique_lock guard(lock_);
  std::shared_ptr<Pending> pending;
  if (auto it = pending_.find(ref.hash); it != pending_.end()) {
    pending = it->second;
  } else {
    if (!connection) return std::unexpected(EIO);
    // lock_ is released because start takes it itself. Meanwhile another caller may register the
    // same hash, and start then returns that caller's record.
    guard.unlock();
    pending = start(ref, false, connection);
    guard.lock();
    // start returns nullptr only when the cache already holds the chunk.
    if (!pending) return {};  // it arrived meanwhile
  }
  // finish sets done under lock_, so the predicate sees it. On a timeout the fetch keeps running
  // and stays in pending_ until finish.
  if (!finished_.wait_until(guard, deadline, [&] { return pending->done; })) return std::unexpected(EIO);
  if (!pending->ok) return std::unexpected(EIO);
  return {};
}

void ChunkFetcher::fetch_ahead(std::span<const ChunkRef> refs) {
  KelvoConnection::Ptr connection = remote_.connection();
  if (!connection) return;
  for (const ChunkRef& ref : refs) {
    {
      std::lock_guard guard(lock_);
      // Returning rather than skipping: once MAX_AHEAD fetch-ahead fetches run, none of the later
      // refs is started.
      if (ahead_ >= MAX_AHEAD) return;
      if (pending_.contains(ref.hash)) continue;
    }
    if (cache_.contains(ref.hash)) continue;
    start(ref, true, connection);
  }
}

std::shared_ptr<ChunkFetcher::Pending> ChunkFetcher::start(const ChunkRef& ref, bool ahead,
                                                           const KelvoConnection::Ptr& connection) {
  auto pending = std::make_shared<Pending>();
  pending->ahead = ahead;
  {
    std::lock_guard guard(lock_);
    // Checked again under the lock, so two callers that race here share one fetch.
    if (auto it = pending_.find(ref.hash); it != pending_.end()) return it->second;
    if (cache_.contains(ref.hash)) return nullptr;
    pending_.emplace(ref.hash, pending);
    if (ahead) ++ahead_;
  }
  ChunkCache* cache = &cache_;
  // The sink ignores its offset and stores the bytes it gets under the hash; a failed store
  // becomes an EIO error, which fails the fetch.
  ChunkSink store = [cache, hash = ref.hash](std::uint64_t, std::span<const std::uint8_t> bytes) -> ClientResult<void> {
    if (!cache->store(hash, bytes)) return std::unexpected(ClientError::io_errno(EIO));
    return {};
  };
  // The record is captured by value, so waiters still hold it after finish erases it from
  // pending_. `this` is captured too, so the fetcher must outlive every spawned fetch.
  auto work = [this, ref, connection, pending, store = std::move(store)]() mutable -> asio::awaitable<void> {
    auto fetched = co_await connection->fetch_chunk(ref, std::move(store));
    if (!fetched) remote_.lost(connection);
    finish(ref.hash, pending, fetched.has_value());
  };
  asio::co_spawn(net::io_executor(), std::move(work), asio::detached);
  return pending;
}

void ChunkFetcher::finish(const ChunkHash& hash, const std::shared_ptr<Pending>& pending, bool ok) {
  std::lock_guard guard(lock_);
  pending->done = true;
  pending->ok = ok;
  // Only fetch-ahead fetches count against MAX_AHEAD.
  if (pending->ahead) --ahead_;
  ++(ok ? fetched_ : failed_);
  pending_.erase(hash);
  finished_.notify_all();
}

std::uint64_t ChunkFetcher::fetched() const {
  std::lock_guard guard(lock_);
  return fetched_;
}

std::uint64_t ChunkFetcher::failed() const {
  std::lock_guard guard(lock_);
  return failed_;
}

std::size_t ChunkFetcher::in_flight() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

}  // namespace kelvo::drive
