#include "server/protocol/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>

#include "core/net/message_stream.h"
#include "core/net/net_error.h"
#include "core/net/runtime.h"
#include "core/wire/chunk_header.h"
#include "core/wire/frame.h"
#include "server/protocol/dispatch.h"
#include "server/protocol/log.h"
#include "server/store/credential.h"
#include "server/store/secret.h"

namespace kelvo::server {
namespace {

// MAX_ANSWERED_TOGETHER bounds the requests of one session answered in one job on the blocking
// pool: a pass holds their replies until all are written.
constexpr std::size_t MAX_ANSWERED_TOGETHER = 64;

// Stream reset codes: why the server abandoned a chunk stream.
constexpr std::uint64_t RESET_BAD_REQUEST = 0x100;
constexpr std::uint64_t RESET_IDLE = 0x101;
constexpr std::uint64_t RESET_FAILED = 0x102;

// SEND_PIECE is how much of a chunk file is read at a time for a ChunkGet: what a stalled
// reader pins on top of the bytes the transport holds for it.
constexpr std::size_t SEND_PIECE = 256 * 1024;

// Conn is what the coroutines of one connection share.
struct Conn {
  Conn(std::shared_ptr<net::Connection> c, std::shared_ptr<ServerContext> owner)
      : connection(std::move(c)),
        context_owner(std::move(owner)),
        context(*context_owner),
        id(context.next_connection++),
        address(net::address_key(connection->remote().address())) {}
  std::shared_ptr<net::Connection> connection;
  std::shared_ptr<ServerContext> context_owner;
  ServerContext& context;
  std::uint64_t id;
  std::string address;  // the client's key for the limits per address
  Activity activity{context};
};

// AccountSlot counts one signed-in connection of an account for as long as it lives (io thread).
class AccountSlot {
 public:
  AccountSlot(ServerContext& context, std::string account) : context_(context), account_(std::move(account)) {
    ++context_.connections_per_account[account_];
  }
  ~AccountSlot() {
    auto found = context_.connections_per_account.find(account_);
    if (found != context_.connections_per_account.end() && --found->second == 0)
      context_.connections_per_account.erase(found);
  }
  AccountSlot(const AccountSlot&) = delete;
  AccountSlot& operator=(const AccountSlot&) = delete;

 private:
  ServerContext& context_;
  std::string account_;
};

// SignedIn is a session with the slot it holds among its account's connections.
struct SignedIn {
  Session session;
  std::unique_ptr<AccountSlot> slot;
};

// StreamWatch resets a chunk stream, both ways, when it moves no byte for `idle`: `moved` is
// called at each step that moved some. Destroy it before the stream.
class StreamWatch {
 public:
  StreamWatch(net::Stream& stream, std::chrono::seconds idle)
      : stream_(stream), idle_(idle), timer_(net::io_executor()), alive_(std::make_shared<bool>(true)) {
    moved();
  }
  ~StreamWatch() { *alive_ = false; }
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  void moved() {
    timer_.expires_after(idle_);
    timer_.async_wait([this, alive = alive_](asio::error_code ec) {
      // A wait that had already expired when the stream moved again still completes: it
      // counts only if the deadline it was for is still the watch's.
      if (ec || !*alive || timer_.expiry() > asio::steady_timer::clock_type::now()) return;
      expired_ = true;
      stream_.reset(RESET_IDLE);
      stream_.stop_sending(RESET_IDLE);
    });
  }
  bool expired() const { return expired_; }

 private:
  net::Stream& stream_;
  std::chrono::seconds idle_;
  asio::steady_timer timer_;
  std::shared_ptr<bool> alive_;
  bool expired_ = false;
};

std::string describe_request(const Message& m) {
  std::string name(message_name(m));
  // Name the operation of a JSON request, never its content (it may carry a password).
  auto op = [](const std::string& text) { return text.size() <= MAX_RPC_OP_BYTES ? text : std::string("(too long)"); };
  if (auto* s = std::get_if<msg::SelfRpc>(&m)) return name + " " + op(s->op);
  if (auto* a = std::get_if<msg::AdminRpc>(&m)) return name + " " + op(a->op);
  return name;
}

std::string outcome(const Message& reply) {
  if (auto* e = std::get_if<msg::Error>(&reply)) return "error " + std::to_string(e->code) + ": " + e->message;
  return std::string(message_name(reply));
}

// refuse answers Hello with `refusal`, then gives the client a moment to read it: the client
// closes the connection once it has, while closing first could drop the reply unsent.
asio::awaitable<void> refuse(Conn& conn, net::Stream& control, const Message& refusal) {
  if (!co_await send_message(control, refusal)) co_return;
  (void)control.finish();
  asio::steady_timer linger(net::io_executor(), REFUSAL_LINGER);
  linger.async_wait([connection = conn.connection](asio::error_code ec) {
    if (!ec) connection->close();
  });
  co_await conn.connection->wait_closed();
}

// email_tag names an e-mail address in the log without writing it down.
std::string email_tag(std::string_view email) { return "e-mail#" + to_hex(sha256(email_key(email))).substr(0, 12); }

// check_token signs in with a session token: a digest lookup, cheap enough for the shared pool.
asio::awaitable<std::expected<SignIn, StoreError>> check_token(Conn& conn, const Credential& credential) {
  Store& store = conn.context.store;
  auto check = [&store, credential] { return store.accounts().sign_in(credential); };
  co_return co_await net::run_blocking(check);
}

// check_secret signs in with a password or a recovery photo: throttled per address and e-mail,
// and run in the SignInQueue, away from the storage work of signed-in clients.
asio::awaitable<std::expected<SignIn, StoreError>> check_secret(Conn& conn, const Credential& credential,
                                                                std::string_view email,
                                                                SignInThrottle::Credential kind) {
  ServerContext& context = conn.context;
  const auto verdict = context.throttle.check(conn.address, email, kind);
  if (verdict.address_wait) {
    log_line(conn.id, "sign-in throttled: " + conn.address + " for " + email_tag(email));
    co_return std::unexpected(
        StoreError{StoreError::Kind::TooManyAttempts, std::to_string(verdict.address_wait->count())});
  }
  if (verdict.email_locked) {
    // The same answer as a wrong password: a locked address says nothing about the account.
    log_line(conn.id, "sign-in refused: " + email_tag(email) + " locked, attempt from " + conn.address);
    co_return std::unexpected(StoreError{StoreError::Kind::BadCredentials, ""});
  }
  Store& store = context.store;
  std::function<bool()> abandoned = [connection = conn.connection] { return connection->is_closed(); };
  std::function<SignInQueue::Outcome()> check = [&store, credential] { return store.accounts().sign_in(credential); };
  const bool trusted = context.throttle.trusted(conn.address);
  auto outcome =
      co_await context.sign_ins.run(conn.address, trusted, std::move(abandoned), std::move(check), net::io_executor());
  if (!outcome) {
    if (outcome.error() == SignInQueue::Refusal::Busy) log_line(conn.id, "sign-in refused: the queue is full");
    co_return std::unexpected(StoreError{StoreError::Kind::Busy, ""});
  }
  const std::expected<SignIn, StoreError>& result = *outcome;
  const bool refused = !result && result.error().kind == StoreError::Kind::BadCredentials;
  if (result || refused) context.throttle.record(conn.address, email, kind, result.has_value());
  if (refused) log_line(conn.id, "sign-in failed: " + email_tag(email) + " from " + conn.address);
  co_return result;
}

asio::awaitable<std::expected<SignIn, StoreError>> check_credential(Conn& conn,
                                                                    const std::optional<Credential>& credential) {
  if (!credential) co_return std::unexpected(StoreError{StoreError::Kind::BadCredentials, ""});
  if (auto* password = std::get_if<PasswordCredential>(&*credential))
    co_return co_await check_secret(conn, *credential, password->email, SignInThrottle::Credential::Password);
  if (auto* photo = std::get_if<PhotoCredential>(&*credential)) {
    auto result = co_await check_secret(conn, *credential, photo->email, SignInThrottle::Credential::Photo);
    if (result) log_line(conn.id, "recovery photo accepted for " + result->account.name + " from " + conn.address);
    co_return result;
  }
  co_return co_await check_token(conn, *credential);
}

// take_slot counts the connection among its account's, unless the account holds them all.
std::expected<std::unique_ptr<AccountSlot>, StoreError> take_slot(ServerContext& context, const Account& account) {
  const std::size_t limit = context.limits.max_connections_per_account;
  auto held = context.connections_per_account.find(account.name);
  if (held != context.connections_per_account.end() && held->second >= limit)
    return std::unexpected(StoreError{StoreError::Kind::TooManyConnections, std::to_string(limit)});
  return std::make_unique<AccountSlot>(context, account.name);
}

// sign_in reads Hello and answers it; it returns the session, or nothing after refusing it.
asio::awaitable<std::optional<SignedIn>> sign_in(Conn& conn, net::Stream& control) {
  // Nobody has signed in yet: a first frame above MAX_HELLO_LEN is refused before its body is read.
  auto received = co_await recv_message(control, MAX_HELLO_LEN);
  if (received && !*received) received = std::unexpected(NetError{NetError::StreamClosed{}});
  if (!received) {
    log_line(conn.id, "no hello: " + to_string(received.error()));
    co_return std::nullopt;
  }
  const Message& first = **received;
  if (!std::holds_alternative<msg::Hello>(first)) {
    log_line(conn.id, "refused: first message " + std::string(message_name(first)));
    const Message refusal = msg::Error{400, "expected Hello"};
    co_await refuse(conn, control, refusal);
    co_return std::nullopt;
  }
  const std::optional<Credential> credential = parse_credential(std::get<msg::Hello>(first).auth);
  auto signed_in = co_await check_credential(conn, credential);
  std::unique_ptr<AccountSlot> slot;
  if (signed_in) {
    auto taken = take_slot(conn.context, signed_in->account);
    if (taken) {
      slot = std::move(*taken);
    } else {
      // A token issued for this refused connection would only pile up: it goes with the refusal.
      if (!std::holds_alternative<TokenCredential>(*credential)) {
        Store& store = conn.context.store;
        auto forget = [&store, token = signed_in->token.token] { (void)store.accounts().revoke_token(token); };
        co_await net::run_blocking(forget);
      }
      signed_in = std::unexpected(taken.error());
    }
  }
  if (!signed_in) {
    log_line(conn.id, "sign-in refused: " + to_string(signed_in.error()));
    const Message refusal = error_reply(signed_in.error());
    co_await refuse(conn, control, refusal);
    co_return std::nullopt;
  }
  const Account& account = signed_in->account;
  msg::HelloAck ack{.version = 0, .capabilities = {}, .parallelism = conn.context.parallelism};
  ack.capabilities.push_back("identity=" + account.email);
  ack.capabilities.push_back("home=" + account.name);
  ack.capabilities.push_back("token=" + signed_in->token.token);
  if (account.admin) ack.capabilities.push_back("role=admin");
  for (const std::string& capability : conn.context.announced) ack.capabilities.push_back(capability);
  // Signed in: the client may now keep as much in flight as the transport allows.
  conn.connection->open_full_window();
  if (auto sent = co_await send_message(control, ack); !sent) co_return std::nullopt;
  log_line(conn.id, "signed in as " + account.name + (account.admin ? " (admin)" : ""));
  Session session;
  session.account = account;
  session.token = signed_in->token.token;
  co_return SignedIn{std::move(session), std::move(slot)};
}

// Pending is one request of a pass of serve_control: a message to answer, or a frame that did not
// decode, refused with `refusal`.
struct Pending {
  std::optional<Message> request;
  std::optional<Message> refusal;
  std::string malformed;  // the decoding error, for the log
};

// pending_of takes what recv_message gave: a request, a refused frame, or nothing when the stream
// is broken or ended (logged once, here, unless the connection ended).
std::optional<Pending> pending_of(Conn& conn, std::expected<std::optional<Message>, NetError> received) {
  if (!received) {
    if (std::holds_alternative<NetError::Frame>(received.error().kind)) {
      // A complete but undecodable frame: the stream is still in step, so answer and go on.
      const std::string text = to_string(received.error());
      return Pending{std::nullopt, Message{msg::Error{400, text}}, text};
    }
    // A connection that ended is logged once, as closed, by serve_connection.
    if (!conn.connection->is_closed()) log_line(conn.id, "control stream: " + to_string(received.error()));
    return std::nullopt;
  }
  if (!*received) return std::nullopt;  // the client finished the control stream
  return Pending{std::move(**received), std::nullopt, {}};
}

asio::awaitable<void> serve_control(std::shared_ptr<Conn> conn, net::Stream control, std::shared_ptr<Session> session) {
  Store& store = conn->context.store;
  bool open = true;
  while (open) {
    auto first = pending_of(*conn, co_await recv_message(control));
    if (!first) break;
    // Requests that have already arrived whole are answered with it, in one job on the blocking
    // pool and one write: a client that pipelines its requests costs a hop per pass, not per
    // request. The replies keep the order of the requests.
    std::vector<Pending> pass;
    pass.push_back(std::move(*first));
    while (pass.size() < MAX_ANSWERED_TOGETHER && message_arrived(control)) {
      auto next = pending_of(*conn, co_await recv_message(control));
      if (!next) {
        open = false;  // answer what came before, then stop
        break;
      }
      pass.push_back(std::move(*next));
    }
    bool ended = false;
    auto work = [&store, session, &pass, &ended] {
      std::vector<Message> replies;
      replies.reserve(pass.size());
      if (auto refusal = session_ended(store, *session)) {
        ended = true;
        replies.assign(pass.size(), *refusal);
        return replies;
      }
      for (Pending& p : pass)
        replies.push_back(p.request ? answer(store, *session, *p.request) : std::move(*p.refusal));
      return replies;
    };
    const std::vector<Message> replies = co_await net::run_blocking(work);
    if (ended) {
      log_line(conn->id, "session of " + session->account.name + " ended: " + outcome(replies.front()));
      open = false;
    }
    std::vector<std::uint8_t> encoded;
    for (std::size_t i = 0; i < pass.size(); ++i) {
      if (pass[i].request) {
        log_line(conn->id, describe_request(*pass[i].request) + " -> " + outcome(replies[i]));
      } else {
        log_line(conn->id, "malformed request: " + pass[i].malformed);
      }
      if (!append_message(encoded, replies[i])) {  // a reply too large to send ends the session
        open = false;
        break;
      }
    }
    if (!co_await send_encoded(control, encoded)) break;
  }
  conn->connection->close();
}

// UploadBuffer receives one chunk. Pooled buffers have their pages in place, which makes
// receiving fast but costs the whole chunk at once: only a few are out at a time. Beyond them a
// buffer is plain memory whose pages come as the content does, so an upload that announces a
// chunk and sends little holds little. Nothing is zero-filled that the content overwrites.
class UploadBuffer {
 public:
  UploadBuffer(ServerContext& context, std::size_t len) : context_(context) {
    if (context_.upload_buffers_out < ServerContext::UPLOAD_BUFFERS_IN_USE) {
      pooled_ = context_.upload_buffers->take(len);
      ++context_.upload_buffers_out;
      bytes_ = pooled_->bytes();
    } else {
      plain_.reset(new std::uint8_t[len]);
      bytes_ = {plain_.get(), len};
    }
  }
  ~UploadBuffer() { release(); }
  UploadBuffer(const UploadBuffer&) = delete;
  UploadBuffer& operator=(const UploadBuffer&) = delete;

  std::span<std::uint8_t> bytes() const { return bytes_; }
  void release() {
    if (pooled_) --context_.upload_buffers_out;
    pooled_.reset();
    plain_.reset();
    bytes_ = {};
  }

 private:
  ServerContext& context_;
  SharedChunk pooled_;
  std::unique_ptr<std::uint8_t[]> plain_;
  std::span<std::uint8_t> bytes_;
};

// read_watched fills `bytes` from the stream in pieces, each one moving the watch.
asio::awaitable<bool> read_watched(net::Stream& stream, StreamWatch& watch, std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto got = co_await stream.read_some(bytes);
    if (!got || *got == 0) co_return false;
    watch.moved();
    bytes = bytes.subspan(*got);
  }
  co_return true;
}

asio::awaitable<void> receive_chunk(std::shared_ptr<Conn> conn, net::Stream stream, std::shared_ptr<Session> session,
                                    std::uint8_t first) {
  StreamWatch watch(stream, conn->context.limits.chunk_stream_idle);
  std::array<std::uint8_t, CHUNK_HEADER_LEN> raw{first};
  if (!co_await read_watched(stream, watch, std::span(raw).subspan(1))) co_return;
  auto header = decode_chunk_header(raw);
  if (!header) {
    log_line(conn->id, "chunk refused: " + to_string(header.error()));
    const Message refusal = msg::Error{400, to_string(header.error())};
    co_await send_message(stream, refusal);
    stream.finish();
    co_return;
  }
  UploadBuffer buffer(conn->context, header->len);
  const std::span<std::uint8_t> bytes = buffer.bytes();
  if (!co_await read_watched(stream, watch, bytes)) {
    if (watch.expired()) log_line(conn->id, "chunk " + header->hash.to_hex() + " abandoned: the upload stalled");
    co_return;
  }
  Store& store = conn->context.store;
  auto store_chunk = [&store, session, &header, bytes]() -> std::expected<DurabilityClass, StoreError> {
    if (session_ended(store, *session)) return std::unexpected(StoreError{StoreError::Kind::BadToken, ""});
    return store.chunks().put(session->account, header->hash, bytes);
  };
  auto stored = co_await net::run_blocking(store_chunk);
  buffer.release();
  watch.moved();
  Message reply = stored ? Message{msg::ChunkAck{header->hash, *stored}} : Message{error_reply(stored.error())};
  if (!stored) log_line(conn->id, "chunk " + header->hash.to_hex() + " -> " + outcome(reply));
  if (co_await send_message(stream, reply)) stream.finish();
}

// open_for_sending opens a chunk `session` may read, after checking the session still holds.
std::expected<ChunkFile, StoreError> open_for_sending(Store& store, const Session& session, const ChunkHash& hash) {
  if (session_ended(store, session)) return std::unexpected(StoreError{StoreError::Kind::BadToken, ""});
  return store.chunks().open(session.account, hash);
}

// Piece is one read of a chunk file, owned by the transport until the client acknowledged it.
struct Piece {
  std::vector<std::uint8_t> bytes;
  std::size_t length = 0;
};

asio::awaitable<void> send_chunk(std::shared_ptr<Conn> conn, net::Stream stream, std::shared_ptr<Session> session,
                                 std::uint8_t first) {
  StreamWatch watch(stream, conn->context.limits.chunk_stream_idle);
  // The first byte read was the low byte of the frame's length prefix: put it back in front.
  FramePrefix prefix{first};
  if (!co_await read_watched(stream, watch, std::span(prefix).subspan(1))) co_return;
  const std::uint32_t len = decode_frame_prefix(prefix);
  if (len > 1024) {  // a ChunkGet frame is 34 bytes
    stream.reset(RESET_BAD_REQUEST);
    co_return;
  }
  std::vector<std::uint8_t> frame(len);
  if (!co_await read_watched(stream, watch, frame)) co_return;
  auto request = decode_frame(frame);
  auto* get = request ? std::get_if<msg::ChunkGet>(&*request) : nullptr;
  if (!get) {
    log_line(conn->id, "chunk stream refused: not a ChunkGet");
    stream.reset(RESET_BAD_REQUEST);
    co_return;
  }
  const ChunkHash hash = get->hash;
  Store& store = conn->context.store;
  auto open = [&store, session, hash] { return open_for_sending(store, *session, hash); };
  auto file = co_await net::run_blocking(open);
  if (!file) {
    log_line(conn->id, "ChunkGet " + hash.to_hex() + " -> " + outcome(error_reply(file.error())));
    stream.reset(RESET_BAD_REQUEST);
    co_return;
  }
  const auto file_shared = std::make_shared<ChunkFile>(std::move(*file));
  const auto header = encode_chunk_header(hash, static_cast<std::uint32_t>(file_shared->size()));
  if (!co_await stream.write_all(header)) co_return;
  // Piece by piece, each read once the transport has room for it: a reader that stops reading
  // pins one piece and what the transport holds, and is cut off once it has stalled too long.
  for (std::uint64_t offset = 0; offset < file_shared->size();) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(SEND_PIECE, file_shared->size() - offset));
    auto read_piece = [file_shared, offset, want]() -> std::expected<std::shared_ptr<Piece>, std::string> {
      auto piece = std::make_shared<Piece>();
      piece->bytes.resize(want);
      auto got = file_shared->read_at(offset, piece->bytes);
      if (!got) return std::unexpected(got.error().text);
      piece->length = *got;
      return piece;
    };
    auto piece = co_await net::run_blocking(read_piece);
    if (!piece) {
      log_line(conn->id, "ChunkGet " + hash.to_hex() + " failed: " + piece.error());
      stream.reset(RESET_FAILED);
      co_return;
    }
    const std::shared_ptr<Piece>& held = *piece;
    const std::span<const std::uint8_t> bytes(held->bytes.data(), held->length);
    if (!co_await stream.write_shared(held, bytes)) {
      if (watch.expired()) log_line(conn->id, "ChunkGet " + hash.to_hex() + " abandoned: the reader stalled");
      co_return;
    }
    watch.moved();
    offset += held->length;
  }
  stream.finish();
}

asio::awaitable<void> serve_chunk_stream(std::shared_ptr<Conn> conn, net::Stream stream,
                                         std::shared_ptr<Session> session) {
  std::array<std::uint8_t, 1> first;
  if (auto r = co_await stream.read_exact(first); !r) co_return;
  if (first[0] == PROTOCOL_VERSION)
    co_await receive_chunk(conn, std::move(stream), session, first[0]);
  else
    co_await send_chunk(conn, std::move(stream), session, first[0]);
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<net::Connection> connection,
                                       std::shared_ptr<ServerContext> context) {
  auto conn = std::make_shared<Conn>(connection, std::move(context));
  std::ostringstream remote;
  remote << connection->remote();
  log_line(conn->id, "connected from " + remote.str());

  // A client that does not sign in promptly is dropped.
  asio::steady_timer hello_deadline(net::io_executor(), HELLO_TIMEOUT);
  hello_deadline.async_wait([connection](asio::error_code ec) {
    if (!ec) connection->close();
  });
  auto control = co_await connection->accept_stream();
  std::optional<SignedIn> signed_in;
  if (control) signed_in = co_await sign_in(*conn, *control);
  hello_deadline.cancel();
  if (!signed_in) {
    if (control) control->finish();
    connection->close();
    log_line(conn->id, "closed");
    co_return;
  }
  auto session = std::make_shared<Session>(std::move(signed_in->session));
  const std::unique_ptr<AccountSlot> slot = std::move(signed_in->slot);
  asio::co_spawn(net::io_executor(), serve_control(conn, std::move(*control), session), asio::detached);
  for (;;) {
    auto stream = co_await connection->accept_stream();
    if (!stream) break;
    asio::co_spawn(net::io_executor(), serve_chunk_stream(conn, std::move(*stream), session), asio::detached);
  }
  auto why = connection->error();
  log_line(conn->id, "closed" + (why ? ": " + why->text : std::string()));
}

}  // namespace kelvo::server
