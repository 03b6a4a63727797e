/*
 * Implements the scripted test server. The constructor starts a listener and spawns accept_loop on
 * the io executor. Each accepted connection runs serve_connection, which takes the next queued
 * ConnectionScript and routes each incoming stream by its position: the first stream to run_script
 * with the control script, the next ones to their chunk scripts, and the rest to serve_chunk. All
 * coroutines share one State through a shared_ptr; its mutex guards the queued scripts, served
 * chunks, uploads, received messages, failures and connection count, and the accessors return
 * copies under that lock. Script's builder methods only append steps, which Runner interprets one
 * at a time.
 */
#include "tests/support/scripted_server.h"

#include "core/net/message_stream.h"
#include "core/net/runtime.h"
#include "core/wire/frame.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>

namespace kelvo::test {

// --- Script

Script& Script::expect(Message message) {
  // Both the kind and the exact message are set; Runner checks both, though equal variants already
  // share an index.
  steps_.push_back(ExpectMessage{message.index(), std::move(message)});
  return *this;
}
Script& Script::expect_any() {
  // With neither index nor exact set, Runner accepts any message at this step.
  steps_.push_back(ExpectMessage{});
  return *this;
}
Script& Script::expect_end() {
  steps_.push_back(ExpectEnd{});
  return *this;
}
Script& Script::reply(Message message) {
  steps_.push_back(Reply{std::move(message)});
  return *this;
}
Script& Script::raw(std::vector<std::uint8_t> bytes) {
  steps_.push_back(Raw{std::move(bytes)});
  return *this;
}
Script& Script::send_chunk(const ChunkHash& hash, const std::vector<std::uint8_t>& bytes) {
  // The header and bytes go out as one Raw step, so a test can pass a hash that does not match the
  // bytes.
  auto header = encode_chunk_header(hash, bytes.size());
  std::vector<std::uint8_t> all(header.begin(), header.end());
  all.insert(all.end(), bytes.begin(), bytes.end());
  return raw(std::move(all));
}
Script& Script::receive_chunk() {
  steps_.push_back(ReceiveChunk{});
  return *this;
}
Script& Script::ack_chunk(DurabilityClass durability) {
  steps_.push_back(AckChunk{durability});
  return *this;
}
Script& Script::finish() {
  steps_.push_back(Finish{});
  return *this;
}
Script& Script::reset(std::uint64_t code) {
  steps_.push_back(Reset{code});
  return *this;
}
Script& Script::stop_sending(std::uint64_t code) {
  steps_.push_back(StopSending{code});
  return *this;
}
Script& Script::close_connection(std::uint64_t code) {
  steps_.push_back(CloseConnection{code});
  return *this;
}
Script& Script::stall(std::chrono::milliseconds duration) {
  steps_.push_back(Stall{duration});
  return *this;
}

// --- Shared state

struct ScriptedServer::State {
  // Guards every field below; the coroutines on the io thread and the accessors called from the
  // test both lock it.
  mutable std::mutex mutex;
  // serve_connection takes these front first, one per accepted connection.
  std::deque<ConnectionScript> scripts;
  std::map<ChunkHash, std::vector<std::uint8_t>> chunks;
  std::vector<std::string> failures;
  std::vector<Message> received;
  // Filled both by scripted ReceiveChunk steps and by the standard upload path; a repeated hash
  // overwrites the earlier bytes.
  std::map<ChunkHash, std::vector<std::uint8_t>> uploads;
  int connections = 0;

  void fail(std::string text) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(text));
  }
  void record(const Message& message) {
    std::lock_guard lock(mutex);
    received.push_back(message);
  }
};

namespace {

using State = ScriptedServer::State;

std::string describe(const std::expected<std::optional<Message>, NetError>& got) {
  if (!got) return to_string(got.error());
  return *got ? debug_string(**got) : "end of stream";
}

// Waits on a timer bound to the coroutine's executor, so a Stall step suspends instead of blocking
// the io thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// receive_chunk reads a header and its bytes; nothing on a failure, which it records.
asio::awaitable<std::optional<ChunkHash>> receive_chunk(net::Stream& stream, State& state) {
  // The whole header is read at once here, since a script already says an upload comes next;
  // serve_chunk must peek first instead.
  std::array<std::uint8_t, CHUNK_HEADER_LEN> raw{};
  if (auto read = co_await stream.read_exact(raw); !read) {
    state.fail("chunk stream: header: " + net::to_string(read.error()));
    co_return std::nullopt;
  }
  auto header = decode_chunk_header(raw);
  if (!header) {
    state.fail("chunk stream: header: " + to_string(header.error()));
    co_return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(header->len);
  if (auto read = co_await stream.read_exact(bytes); !read) {
    state.fail("chunk stream: body: " + net::to_string(read.error()));
    co_return std::nullopt;
  }
  // The key is the hash the header claims, not a hash of the bytes, so a mismatched upload is
  // stored under the claimed hash.
  std::lock_guard lock(state.mutex);
  state.uploads[header->hash] = std::move(bytes);
  co_return header->hash;
}

// Runner runs one Script on one stream.
struct Runner {
  // These refer into run_script's coroutine frame, which outlives every step call.
  net::Stream& stream;
  net::Connection& connection;
  State& state;
  // control picks the failure prefix and whether messages are recorded in received().
  bool control;
  // Set by the latest ReceiveChunk; it is nullopt when none has run or the last one failed, which
  // makes a following AckChunk fail.
  std::optional<ChunkHash> last_chunk{};

  // step runs one step; false stops the script.
  asio::awaitable<bool> step(const Script::Step& step) {
    // Each alternative is tried in turn; a step that matches none falls through to the final true.
    if (auto* expect = std::get_if<Script::ExpectMessage>(&step)) co_return co_await expect_message(*expect);
    if (std::holds_alternative<Script::ExpectEnd>(step)) {
      auto got = co_await recv_message(stream);
      // Only a clean end of stream (no error, no message) satisfies ExpectEnd; a message or a
      // transport error is a failure.
      if (got && !*got) co_return true;
      co_return fail("expected end of stream, got " + describe(got));
    }
    if (auto* reply = std::get_if<Script::Reply>(&step)) {
      auto sent = co_await send_message(stream, reply->message);
      co_return sent ? true : fail("reply: " + to_string(sent.error()));
    }
    if (auto* raw = std::get_if<Script::Raw>(&step)) {
      auto written = co_await stream.write_all(raw->bytes);
      co_return written ? true : fail("raw bytes: " + net::to_string(written.error()));
    }
    if (std::holds_alternative<Script::ReceiveChunk>(step)) {
      last_chunk = co_await receive_chunk(stream, state);
      co_return last_chunk.has_value();
    }
    if (auto* ack = std::get_if<Script::AckChunk>(&step)) {
      if (!last_chunk) co_return fail("ack_chunk without a chunk received");
      Message reply = msg::ChunkAck{.hash = *last_chunk, .class_ = ack->durability};
      auto sent = co_await send_message(stream, reply);
      co_return sent ? true : fail("chunk ack: " + to_string(sent.error()));
    }
    // The result of finish is discarded and the script goes on, so later steps may still read from
    // the stream.
    if (std::holds_alternative<Script::Finish>(step)) {
      (void)stream.finish();
      co_return true;
    }
    if (auto* reset = std::get_if<Script::Reset>(&step)) {
      // Reset and stop_sending return nothing to check, so these steps always continue.
      stream.reset(reset->code);
      co_return true;
    }
    if (auto* stop = std::get_if<Script::StopSending>(&step)) {
      stream.stop_sending(stop->code);
      co_return true;
    }
    if (auto* close = std::get_if<Script::CloseConnection>(&step)) {
      // Closing the connection ends the script with false but is not recorded as a failure.
      connection.close(close->code);
      co_return false;
    }
    if (auto* stall = std::get_if<Script::Stall>(&step)) {
      // milliseconds::max(), the builder's default, means wait for the connection to close instead
      // of sleeping.
      if (stall->duration == std::chrono::milliseconds::max()) {
        co_await connection.wait_closed();
      } else {
        co_await sleep_for(stall->duration);
      }
      co_return true;
    }
    co_return true;
  }

  asio::awaitable<bool> expect_message(const Script::ExpectMessage& expect) {
    auto got = co_await recv_message(stream);
    // An error and an end of stream both fail here, before any check of kind or content.
    if (!got || !*got) co_return fail("expected a message, got " + describe(got));
    const Message& message = **got;
    // The message is recorded before the checks, so a mismatching message still appears in
    // received().
    if (control) state.record(message);
    // The exact check runs first, so when both are set a mismatch is reported as the whole
    // message.
    if (expect.exact && message != *expect.exact) {
      co_return fail("expected " + debug_string(*expect.exact) + ", got " + debug_string(message));
    }
    if (expect.index && message.index() != *expect.index) {
      co_return fail("expected a message of kind " + std::to_string(*expect.index) + ", got " + debug_string(message));
    }
    co_return true;
  }

  // Returns false so a step can co_return fail(...) and stop the script in one line.
  bool fail(std::string text) {
    state.fail((control ? "control stream: " : "chunk stream: ") + std::move(text));
    return false;
  }
};

asio::awaitable<void> run_script(net::Stream stream, std::shared_ptr<net::Connection> connection,
                                 std::shared_ptr<State> state, Script script, bool control) {
  // The stream lives in this frame, so the Runner's references stay valid until the loop ends.
  Runner runner{stream, *connection, *state, control};
  for (const auto& step : script.steps()) {
    // On the first failing or closing step the coroutine returns and the stream is destroyed with
    // it.
    if (!co_await runner.step(step)) co_return;
  }
  if (!control) co_return;
  // The client never finishes its control stream: hold it, and note anything unexpected.
  for (;;) {
    auto got = co_await recv_message(stream);
    // A finish from the client or a transport error ends the hold; neither counts as a failure.
    if (!got || !*got) co_return;
    state->record(**got);
    state->fail("control stream: unexpected message after the script: " + debug_string(**got));
  }
}

// serve_chunk is the standard chunk service: ChunkGet from the chunk store, or an upload.
asio::awaitable<void> serve_chunk(net::Stream stream, std::shared_ptr<State> state) {
  std::uint8_t first = 0;
  {
    // Peek at the first byte: an upload's chunk header starts with version 0, a message's length
    // prefix does not (a ChunkGet frame is 34 bytes long).
    auto read = co_await stream.read_exact(std::span(&first, 1));
    if (!read) {
      state->fail("chunk stream: " + net::to_string(read.error()));
      co_return;
    }
  }
  // The peeked byte is the header's first byte, so the remaining CHUNK_HEADER_LEN - 1 bytes are
  // read and joined to it before decoding.
  if (first == PROTOCOL_VERSION) {
    std::array<std::uint8_t, CHUNK_HEADER_LEN - 1> rest{};
    if (!co_await stream.read_exact(rest)) co_return state->fail("chunk stream: header cut short");
    std::array<std::uint8_t, CHUNK_HEADER_LEN> raw{};
    raw[0] = first;
    std::copy(rest.begin(), rest.end(), raw.begin() + 1);
    auto header = decode_chunk_header(raw);
    if (!header) co_return state->fail("chunk stream: header: " + to_string(header.error()));
    std::vector<std::uint8_t> bytes(header->len);
    if (auto read = co_await stream.read_exact(bytes); !read) {
      co_return state->fail("chunk stream: body: " + net::to_string(read.error()));
    }
    {
      std::lock_guard lock(state->mutex);
      state->uploads[header->hash] = std::move(bytes);
    }
    Message ack = msg::ChunkAck{.hash = header->hash, .class_ = DurabilityClass::Durable};
    // The send result is not checked, and the finish right after means the client reads the
    // ChunkAck and then the end of the stream.
    co_await send_message(stream, ack);
    (void)stream.finish();
    co_return;
  }
  // The peeked byte becomes the first prefix byte, and the rest of the prefix is read into the
  // positions after it.
  FramePrefix prefix{first};
  if (!co_await stream.read_exact(std::span(prefix).subspan(1))) {
    co_return state->fail("chunk stream: request cut short");
  }
  const std::uint32_t length = decode_frame_prefix(prefix);
  // Requests over 1024 bytes are refused before any buffer is made, so a stray length cannot make
  // the server reserve a large one.
  if (length > 1024) co_return state->fail("chunk stream: request of " + std::to_string(length) + " bytes");
  std::vector<std::uint8_t> frame(length);
  if (!co_await stream.read_exact(frame)) co_return state->fail("chunk stream: request cut short");
  auto request = decode_frame(frame);
  // A frame that fails to decode and a frame of another kind both leave get null.
  const auto* get = request ? std::get_if<msg::ChunkGet>(&*request) : nullptr;
  if (get == nullptr) {
    co_return state->fail("chunk stream: expected ChunkGet, got " +
                          (request ? debug_string(*request) : to_string(request.error())));
  }
  std::vector<std::uint8_t> bytes;
  bool found = false;
  {
    // The bytes are copied out under the lock so the writes below run without holding it.
    std::lock_guard lock(state->mutex);
    if (auto it = state->chunks.find(get->hash); it != state->chunks.end()) {
      bytes = it->second;
      found = true;
    }
  }
  if (!found) {
    // An unknown hash resets the stream with code 404 and sends no header.
    stream.reset(404);
    co_return;
  }
  // The header uses the requested hash and the stored length, then the stored bytes follow and the
  // stream is finished.
  auto header = encode_chunk_header(get->hash, bytes.size());
  co_await stream.write_all(header);
  co_await stream.write_all(bytes);
  (void)stream.finish();
}

asio::awaitable<void> serve_connection(std::shared_ptr<net::Connection> connection, std::shared_ptr<State> state) {
  // A connection with no queued script keeps this default: its empty control script goes straight
  // to the hold-and-record loop, and every chunk stream gets serve_chunk.
  ConnectionScript script;
  {
    std::lock_guard lock(state->mutex);
    // The count goes up before a script is taken, so connections() also counts connections that
    // got no script.
    ++state->connections;
    if (!state->scripts.empty()) {
      script = std::move(state->scripts.front());
      state->scripts.pop_front();
    }
  }
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_stream();
    // Once accept_stream fails, this connection is no longer served.
    if (!stream) co_return;
    // Client streams are numbered 0, 4, 8, ... in the order the client opened them.
    auto index = static_cast<std::size_t>(stream->id() / 4);
    // Stream id 0 is the control stream; id 4 gives index 1 and runs chunk_streams[0], id 8 runs
    // chunk_streams[1], and so on.
    if (index == 0) {
      // Scripts are passed by value, so each spawned coroutine owns its copy of the steps.
      asio::co_spawn(executor, run_script(std::move(*stream), connection, state, script.control, true), asio::detached);
    } else if (index - 1 < script.chunk_streams.size()) {
      asio::co_spawn(executor,
                     run_script(std::move(*stream), connection, state, script.chunk_streams[index - 1], false),
                     asio::detached);
    } else {
      asio::co_spawn(executor, serve_chunk(std::move(*stream), state), asio::detached);
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<net::Listener> listener, std::shared_ptr<State> state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await listener->accept();
    // Any failed accept ends the loop, and no further connections are served.
    if (!connection) co_return;
    asio::co_spawn(executor, serve_connection(std::move(*connection), state), asio::detached);
  }
}

}  // namespace

// --- ScriptedServer

ScriptedServer::ScriptedServer(const TestPki& pki, const std::string& bind)
    : ScriptedServer(pki, pki.server_options(), bind) {}

// The certificate and key from pki replace any in options; port 0 lets the system choose, and the
// choice is read back through local().
ScriptedServer::ScriptedServer(const TestPki& pki, net::ServerOptions options, const std::string& bind)
    : state_(std::make_shared<State>()) {
  options.certificate_file = pki.certificate_file().string();
  options.key_file = pki.key_file().string();
  auto listener = net::listen(asio::ip::udp::endpoint(asio::ip::make_address(bind), 0), options);
  if (!listener) {
    std::fprintf(stderr, "ScriptedServer: %s\n", listener.error().text.c_str());
    // A listener that cannot start prints the reason and aborts, because a constructor has no
    // result to return.
    std::abort();
  }
  listener_ = *listener;
  address_ = listener_->local();
  // accept_loop and everything it spawns hold shared_ptrs to the listener and State, which keeps
  // both alive past this object.
  asio::co_spawn(net::io_executor(), accept_loop(listener_, state_), asio::detached);
}

// Closing the listener stops new accepts; connections already accepted are not closed here.
ScriptedServer::~ScriptedServer() { listener_->close(); }

void ScriptedServer::add_connection(ConnectionScript script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts.push_back(std::move(script));
}

void ScriptedServer::add_chunk(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(state_->mutex);
  // The key is computed from the bytes, so serve_chunk finds them under the hash a client asks
  // for; adding the same bytes twice overwrites with equal bytes.
  state_->chunks[hash_chunk(bytes)] = bytes;
}

// Returns a copy, so a test can read it while scripts are still running.
std::vector<std::string> ScriptedServer::failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures;
}

std::vector<Message> ScriptedServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::map<ChunkHash, std::vector<std::uint8_t>> ScriptedServer::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

int ScriptedServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace kelvo::test
