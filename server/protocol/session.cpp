#include "server/protocol/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <memory>
#include <sstream>

#include "core/net/message_stream.h"
#include "core/net/net_error.h"
#include "core/net/runtime.h"
#include "core/wire/chunk_header.h"
#include "core/wire/frame.h"
#include "server/protocol/dispatch.h"
#include "server/protocol/log.h"

namespace kelvo::server {
namespace {

// MAX_ANSWERED_TOGETHER bounds the requests of one session answered in one job on the blocking
// pool: a pass holds their replies until all are written.
constexpr std::size_t MAX_ANSWERED_TOGETHER = 64;

// Stream reset codes: why the server abandoned a chunk stream.
constexpr std::uint64_t RESET_BAD_REQUEST = 0x100;

// Conn is what the coroutines of one connection share.
struct Conn {
  Conn(std::shared_ptr<net::Connection> c, std::shared_ptr<ServerContext> owner)
      : connection(std::move(c)),
        context_owner(std::move(owner)),
        context(*context_owner),
        id(context.next_connection++) {}
  std::shared_ptr<net::Connection> connection;
  std::shared_ptr<ServerContext> context_owner;
  ServerContext& context;
  std::uint64_t id;
  Activity activity{context};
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

// sign_in reads Hello and answers it; it returns the session, or nothing after refusing it.
asio::awaitable<std::optional<Session>> sign_in(Conn& conn, net::Stream& control) {
  // Nobody has signed in yet: a first frame above MAX_HELLO_LEN is refused before its body is read.
  auto received = co_await recv_message(control, MAX_HELLO_LEN);
  if (received && !*received) received = std::unexpected(NetError{NetError::StreamClosed{}});
  if (!received) {
    log_line(conn.id, "no hello: " + to_string(received.error()));
    co_return std::nullopt;
  }
  const Message& first = **received;
  auto* hello = std::get_if<msg::Hello>(&first);
  if (!hello) {
    log_line(conn.id, "refused: first message " + std::string(message_name(first)));
    const Message refusal = msg::Error{400, "expected Hello"};
    co_await refuse(conn, control, refusal);
    co_return std::nullopt;
  }
  Store& store = conn.context.store;
  auto check = [&store, auth = hello->auth] { return store.accounts().sign_in(auth); };
  auto signed_in = co_await net::run_blocking(check);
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
  if (auto sent = co_await send_message(control, ack); !sent) co_return std::nullopt;
  log_line(conn.id, "signed in as " + account.name + (account.admin ? " (admin)" : ""));
  co_return Session{account, signed_in->token.token, {}};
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

asio::awaitable<void> receive_chunk(std::shared_ptr<Conn> conn, net::Stream stream, std::shared_ptr<Session> session,
                                    std::uint8_t first) {
  std::array<std::uint8_t, CHUNK_HEADER_LEN> raw{first};
  if (auto r = co_await stream.read_exact(std::span(raw).subspan(1)); !r) co_return;
  auto header = decode_chunk_header(raw);
  if (!header) {
    log_line(conn->id, "chunk refused: " + to_string(header.error()));
    const Message refusal = msg::Error{400, to_string(header.error())};
    co_await send_message(stream, refusal);
    stream.finish();
    co_return;
  }
  // A reused buffer: its pages are already there, and nothing is zero-filled that the content
  // overwrites anyway.
  SharedChunk buffer = conn->context.upload_buffers->take(header->len);
  const std::span<std::uint8_t> bytes = buffer->bytes();
  if (auto r = co_await stream.read_exact(bytes); !r) co_return;
  Store& store = conn->context.store;
  auto store_chunk = [&store, session, &header, bytes]() -> std::expected<DurabilityClass, StoreError> {
    if (session_ended(store, *session)) return std::unexpected(StoreError{StoreError::Kind::BadToken, ""});
    return store.chunks().put(session->account, header->hash, bytes);
  };
  auto stored = co_await net::run_blocking(store_chunk);
  buffer.reset();
  Message reply = stored ? Message{msg::ChunkAck{header->hash, *stored}} : Message{error_reply(stored.error())};
  if (!stored) log_line(conn->id, "chunk " + header->hash.to_hex() + " -> " + outcome(reply));
  if (co_await send_message(stream, reply)) stream.finish();
}

asio::awaitable<void> send_chunk(std::shared_ptr<Conn> conn, net::Stream stream, std::shared_ptr<Session> session,
                                 std::uint8_t first) {
  // The first byte read was the low byte of the frame's length prefix: put it back in front.
  FramePrefix prefix{first};
  if (auto r = co_await stream.read_exact(std::span(prefix).subspan(1)); !r) co_return;
  const std::uint32_t len = decode_frame_prefix(prefix);
  if (len > 1024) {  // a ChunkGet frame is 34 bytes
    stream.reset(RESET_BAD_REQUEST);
    co_return;
  }
  std::vector<std::uint8_t> frame(len);
  if (auto r = co_await stream.read_exact(frame); !r) co_return;
  auto request = decode_frame(frame);
  auto* get = request ? std::get_if<msg::ChunkGet>(&*request) : nullptr;
  if (!get) {
    log_line(conn->id, "chunk stream refused: not a ChunkGet");
    stream.reset(RESET_BAD_REQUEST);
    co_return;
  }
  Store& store = conn->context.store;
  auto read_chunk = [&store, session, hash = get->hash]() -> std::expected<SharedChunk, StoreError> {
    if (session_ended(store, *session)) return std::unexpected(StoreError{StoreError::Kind::BadToken, ""});
    return store.chunks().read(session->account, hash, ChunkStore::Verify::No);
  };
  auto content = co_await net::run_blocking(read_chunk);
  if (!content) {
    log_line(conn->id, "ChunkGet " + get->hash.to_hex() + " -> " + outcome(error_reply(content.error())));
    stream.reset(RESET_BAD_REQUEST);
    co_return;
  }
  const SharedChunk& chunk = *content;
  const auto header = encode_chunk_header(get->hash, chunk->size());
  if (!co_await stream.write_all(header)) co_return;
  if (!co_await stream.write_shared(chunk, chunk->bytes())) co_return;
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
  std::optional<Session> signed_in;
  if (control) signed_in = co_await sign_in(*conn, *control);
  hello_deadline.cancel();
  if (!signed_in) {
    if (control) control->finish();
    connection->close();
    log_line(conn->id, "closed");
    co_return;
  }
  auto session = std::make_shared<Session>(std::move(*signed_in));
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
