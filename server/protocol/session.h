// Serving one client connection: the sign-in on the control stream, its requests one after
// another, and the chunk streams in parallel.
//
// The first stream a client opens is the control stream and must start with Hello (at most
// MAX_HELLO_LEN bytes); a client that says nothing for HELLO_TIMEOUT is dropped, a refused one
// gets an Error and the connection ends once it has read it (at most REFUSAL_LINGER later).
// Every later stream is a chunk stream: an upload starts with a chunk header (first byte 0, the
// protocol version), a download with a framed ChunkGet (whose 4-byte length prefix never starts
// with 0). Store work runs on the blocking pool; the io thread only moves bytes.
//
// What a client may hold is bounded: until it has signed in, its connection has a small window
// (the transport's first_connection_window) and password checks wait in the SignInQueue under
// the SignInThrottle; once signed in, an account has at most a few connections, a chunk is sent
// from its file piece by piece as the client takes it, and a chunk stream that stalls is reset.
//
//   asio::co_spawn(net::io_executor(), serve_connection(connection, context), asio::detached);
#pragma once

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/content/chunk_buffer.h"
#include "core/net/connection.h"
#include "server/protocol/sign_in_queue.h"
#include "server/protocol/sign_in_throttle.h"
#include "server/store/store.h"

namespace kelvo::server {

inline constexpr std::chrono::seconds HELLO_TIMEOUT{10};

// MAX_HELLO_LEN bounds the first frame of a connection, read before anyone has signed in: a
// Hello carries a credential of a few hundred bytes.
inline constexpr std::uint32_t MAX_HELLO_LEN = 64 * 1024;

// REFUSAL_LINGER is how long a refused client has to read the refusal before the server closes.
inline constexpr std::chrono::seconds REFUSAL_LINGER{2};

// SessionLimits bound what one client may hold of the server.
struct SessionLimits {
  // max_connections_per_account bounds an account's signed-in connections (the app, the drive
  // and a few commands need far fewer).
  std::size_t max_connections_per_account = 8;
  // chunk_stream_idle ends a chunk stream that moves no byte for this long: an upload that stops
  // sending, a download whose reader stops reading.
  std::chrono::seconds chunk_stream_idle{30};
  // sign_in_threads and sign_in_queue size the SignInQueue of password and photo checks: half
  // the cores, so that a crowd of checks leaves the network thread a core of its own.
  std::size_t sign_in_threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::size_t sign_in_queue = 32;
  SignInThrottle::Limits throttle;
};

struct ServerContext {
  ServerContext(Store& s, std::uint16_t p, std::vector<std::string> a = {}, SessionLimits l = {})
      : store(s),
        parallelism(p),
        announced(std::move(a)),
        limits(l),
        sign_ins(l.sign_in_threads, l.sign_in_queue),
        throttle(l.throttle) {}
  Store& store;
  // parallelism is granted to every session in HelloAck.
  std::uint16_t parallelism = 16;
  // announced are added to every HelloAck's capabilities.
  std::vector<std::string> announced;
  // next_connection numbers connections for the log.
  std::atomic<std::uint64_t> next_connection{1};
  // upload_buffers receive the chunks clients send; a few stay for reuse (64 MiB), the rest are
  // freed, so a quiet server gives its memory back. Their pages are in place before the content
  // arrives, so at most UPLOAD_BUFFERS_IN_USE of them are out at once (io thread); further
  // uploads receive into memory that is only touched as their content comes.
  static constexpr std::size_t UPLOAD_BUFFERS_IN_USE = 16;
  std::shared_ptr<ChunkBufferPool> upload_buffers = ChunkBufferPool::make(UPLOAD_BUFFERS_IN_USE);
  std::size_t upload_buffers_out = 0;
  SessionLimits limits;
  SignInQueue sign_ins;
  // throttle and connections_per_account are used on the io thread only.
  SignInThrottle throttle;
  std::unordered_map<std::string, std::size_t> connections_per_account;
  // active counts the coroutines that may still touch the store; stopping waits for zero.
  std::atomic<int> active{0};
  std::atomic<bool> stopped{false};
};

// Activity marks a coroutine as using the store for as long as it lives.
class Activity {
 public:
  explicit Activity(ServerContext& context) : context_(context) { ++context_.active; }
  ~Activity() { --context_.active; }
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  ServerContext& context_;
};

// serve_connection serves one accepted connection until it ends; `context` outlives it.
asio::awaitable<void> serve_connection(std::shared_ptr<net::Connection> connection,
                                       std::shared_ptr<ServerContext> context);

}  // namespace kelvo::server
