// KelvoClient: one authenticated session with the server.
//
// A client is one QUIC connection plus its control stream, which carries every request/reply
// exchange, one at a time. Chunk contents travel on streams of their own (upload.h, download.h).
// A client exists only open: `connect` returns an authenticated session or fails.
//
//   auto client = co_await KelvoClient::connect(endpoint, address, "drive.example.org",
//                                               login_auth(email, password));
//   if (!client) return to_string(client.error());
//   auto reply = co_await (*client)->call(msg::Stat{.key = "alice/notes.txt"});
//
// Every coroutine here runs on the runtime's io thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/client_error.h"
#include "core/client/semaphore.h"
#include "core/net/client_endpoint.h"
#include "core/net/connection.h"
#include "core/wire/message.h"

namespace kelvo {

// HELLO_PARALLELISM is how many chunk transfers the client asks to run at once.
inline constexpr std::uint16_t HELLO_PARALLELISM = 16;

// MAX_CHUNK_TASKS caps the chunk transfers running at once on one connection, across all its
// uploads, whatever the server grants, so a server cannot make the client hold more than this many
// chunk buffers.
inline constexpr std::uint16_t MAX_CHUNK_TASKS = 64;

// PIPELINE_WINDOW is how many requests of a pipelined batch (call_many) may await their replies at
// once: enough to keep a 50 ms round trip busy, small enough that a window of encoded requests
// stays a few tens of KiB.
inline constexpr std::size_t PIPELINE_WINDOW = 256;

// PIPELINE_TURN is how many exchanges of a batch run under one hold of the control stream; between
// two turns the stream is drained and released, so a single call waits for one turn at most,
// not for the whole batch.
inline constexpr std::size_t PIPELINE_TURN = 4 * PIPELINE_WINDOW;

// login_auth is the password credential: "login", 0x00, e-mail, 0x00, password. Neither part is
// checked or escaped.
std::vector<std::uint8_t> login_auth(std::string_view email, std::string_view password);

// photo_auth is the recovery-photo credential: "photo", 0x00, e-mail, 0x00, the photo hash text.
std::vector<std::uint8_t> photo_auth(std::string_view email, std::string_view photo_hash);

// Grants are the session facts read from HelloAck.
struct Grants {
  std::optional<std::string> identity{};
  std::optional<std::string> token{};
  std::optional<std::string> home{};
  bool is_admin = false;
  std::uint16_t parallelism = 1;  // at least 1
  // Where the server publishes what users share, when it says: the base of share links, and the
  // domains (optionally with a port) below which transfer pages and buckets answer.
  std::optional<std::string> link_base{};
  std::optional<std::string> page_domain{};
  std::optional<std::string> s3_domain{};

  friend bool operator==(const Grants&, const Grants&) = default;
};

// grants_of reads HelloAck: the first "identity=", "token=" and "home=" entries (prefixes matched
// case-sensitively, values taken unchanged), the first "links=", "pages=" and "s3=" entries whose
// values are plain host names or URLs (others are ignored), an entry exactly "role=admin", and the parallelism
// (values below 2 give 1).
Grants grants_of(const msg::HelloAck& ack);

class KelvoClient : public std::enable_shared_from_this<KelvoClient> {
 public:
  // connect opens a connection to `address`, presenting `server_name` for TLS, opens the control
  // stream and signs in with `auth`. On failure nothing of the connection survives.
  static asio::awaitable<ClientResult<std::shared_ptr<KelvoClient>>> connect(net::ClientEndpoint& endpoint,
                                                                             const asio::ip::udp::endpoint& address,
                                                                             std::string server_name,
                                                                             std::vector<std::uint8_t> auth);

  // call sends `request` on the control stream and returns its reply; an `Error` reply becomes
  // ClientError::Server. Exchanges are serialised: a request is sent only after the previous
  // reply has been read.
  //
  // A call abandoned after its request went out (its coroutine cancelled while waiting for the
  // reply) leaves a reply on the stream that no later call may take for its own. Such a control
  // stream is treated as broken: the connection is closed, so every later call fails and
  // is_closed() tells the application to connect again.
  asio::awaitable<ClientResult<Message>> call(Message request);

  // RequestAt builds the request of the exchange numbered `index`.
  using RequestAt = std::function<Message(std::size_t index)>;
  // TakeReply receives the reply of the exchange `index`; an error refuses it (a reply of the
  // wrong kind), which ends the batch as a failed exchange does.
  using TakeReply = std::function<ClientResult<void>(std::size_t index, Message reply)>;

  // call_many makes the exchanges 0 to count - 1 with the outcome of `call` made for each in turn,
  // but pipelined: up to PIPELINE_WINDOW requests go out ahead of their replies, which the server
  // sends back in request order. Each request is built by `request` just before it is sent, at
  // most a window of them encoded at once; each reply goes to `take`, in order.
  //
  // The batch fails with the error of the first exchange, in index order, that fails (its send,
  // its reply, an Error reply as ClientError::Server, or `take` refusing it). No request is sent
  // after a failure, and `take` sees no reply after it; the replies still owed are read and
  // dropped, so the stream stays in step. The control stream is held for PIPELINE_TURN exchanges
  // at a time: other calls run between two turns, never inside one.
  //
  // A batch that cannot read what it owes (a write or read failure, its coroutine cancelled or
  // abandoned while replies are owed) leaves the stream out of step: as for `call`, the
  // connection is closed. A cancelled wait for the control stream fails with Protocol "call
  // cancelled" and sends nothing more.
  asio::awaitable<ClientResult<void>> call_many(std::size_t count, RequestAt request, TakeReply take);

  // is_closed is true once the connection has ended, for any reason.
  bool is_closed() const;

  // open_stream opens a chunk stream on the connection; a failure is Net(Io) with the
  // connection's error text.
  asio::awaitable<ClientResult<net::Stream>> open_stream();

  // chunk_slot waits for one of the connection's MAX_CHUNK_TASKS chunk slots, which a chunk task
  // holds from reading its chunk until its acknowledgement; nothing when the wait was cancelled.
  asio::awaitable<std::optional<AsyncSemaphore::Permit>> chunk_slot() { return chunk_slots_.acquire(); }

  const Grants& grants() const { return grants_; }
  const std::optional<std::string>& identity() const { return grants_.identity; }
  const std::optional<std::string>& token() const { return grants_.token; }
  const std::optional<std::string>& home() const { return grants_.home; }
  bool is_admin() const { return grants_.is_admin; }
  std::uint16_t parallelism() const { return grants_.parallelism; }
  const std::optional<std::string>& link_base() const { return grants_.link_base; }
  const std::optional<std::string>& page_domain() const { return grants_.page_domain; }
  const std::optional<std::string>& s3_domain() const { return grants_.s3_domain; }

  // close ends the connection now.
  void close();

  KelvoClient(std::shared_ptr<net::Connection> connection, net::Stream control, Grants grants);
  ~KelvoClient();

 private:
  // pipeline_turn makes the exchanges [first, end) of a call_many batch, the control stream held.
  asio::awaitable<ClientResult<void>> pipeline_turn(std::size_t first, std::size_t end, const RequestAt& request,
                                                    const TakeReply& take);

  std::shared_ptr<net::Connection> connection_;
  net::Stream control_;
  AsyncSemaphore control_lock_;
  AsyncSemaphore chunk_slots_;
  Grants grants_;
};

}  // namespace kelvo
