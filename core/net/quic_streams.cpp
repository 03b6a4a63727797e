// The stream operations of a QuicConnection: opening and accepting streams, and the reads,
// writes, finishes and resets the Stream handles make. They wait on the stream's events, which
// the callbacks and the send path notify.
#include "core/net/quic_connection.h"

#include <algorithm>
#include <chrono>

namespace kelvo::net::detail {
namespace {

// send_failure is why `stream` takes no more data to send, if anything stops it.
std::optional<StreamError> send_failure(const StreamState& stream, bool connection_closed) {
  // A peer's STOP_SENDING outranks a local finish or reset, which outranks a lost connection. A
  // stop whose code never arrived is reported with code 0.
  if (stream.peer_stopped) return StreamError{StreamError::Kind::StoppedByPeer, stream.stop_code.value_or(0)};
  if (stream.fin_requested || stream.write_reset) return StreamError{StreamError::Kind::Closed, 0};
  if (connection_closed) return StreamError{StreamError::Kind::ConnectionLost, 0};
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening and accepting

asio::awaitable<std::expected<std::shared_ptr<StreamState>, TransportError>> QuicConnection::open_stream() {
  // keep holds the connection alive across every suspension, because the coroutine touches members
  // after each co_await.
  auto keep = shared_from_this();
  for (;;) {
    if (is_closed()) co_return std::unexpected(error().value_or(TransportError{"connection closed"}));
    if (phase_ == Phase::Open) {
      std::int64_t id = -1;
      // ngtcp2 answers NGTCP2_ERR_STREAM_ID_BLOCKED while the peer's stream limit is used up. The
      // loop then waits on streams_event_ and tries again.
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto stream = std::make_shared<StreamState>(id, this);
        // The raw pointer given to ngtcp2 as user data stays valid while streams_ holds the
        // shared_ptr.
        ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
        streams_.emplace(id, stream);
        co_return stream;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return std::unexpected(TransportError{std::string("cannot open stream: ") + ngtcp2_strerror(rv)});
      }
    }
    // Two statements, not one conditional: g++ 12 destroys a temporary awaitable chosen by ?:
    // inside co_await twice.
    bool woken;
    // Streams cannot be opened before the handshake ends, so the wait is on handshake_event_ until
    // then. A false result from either wait means cancellation.
    if (phase_ == Phase::Handshake)
      woken = co_await handshake_event_.wait();
    else
      woken = co_await streams_event_.wait();
    if (!woken) co_return std::unexpected(TransportError{"operation cancelled"});
  }
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, TransportError>> QuicConnection::accept_stream() {
  auto keep = shared_from_this();
  for (;;) {
    // Streams already queued are handed out first, even after the connection closed.
    if (!incoming_.empty()) {
      auto stream = std::move(incoming_.front());
      incoming_.pop_front();
      co_return stream;
    }
    if (is_closed()) co_return std::unexpected(error().value_or(TransportError{"connection closed"}));
    if (!co_await incoming_event_.wait()) co_return std::unexpected(TransportError{"operation cancelled"});
  }
}

// ---------------------------------------------------------------------------------------------
// Sending and receiving

asio::awaitable<std::expected<void, StreamError>> QuicConnection::write_all(StreamState& stream,
                                                                            std::span<const std::uint8_t> data) {
  auto keep = shared_from_this();
  // Each pass waits for room, appends what fits under send_limit_ and queues the stream. Example:
  // send_limit_ 1000, held 700, 500 bytes left gives n = 300; the other 200 wait for
  // acknowledgements to free room.
  while (!data.empty()) {
    if (auto room = co_await wait_for_room(stream); !room) co_return room;
    std::uint64_t held = stream.outgoing.unacked();
    // wait_for_room returns only with held below send_limit_, so the subtraction cannot wrap and n
    // is at least 1.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), send_limit_ - held));
    stream.outgoing.append(data.first(n));
    data = data.subspan(n);
    queue_stream(stream);
  }
  co_return std::expected<void, StreamError>{};
}

asio::awaitable<std::expected<void, StreamError>> QuicConnection::write_shared(StreamState& stream,
                                                                               std::shared_ptr<const void> owner,
                                                                               std::span<const std::uint8_t> data) {
  auto keep = shared_from_this();
  if (data.empty()) co_return std::expected<void, StreamError>{};
  if (auto room = co_await wait_for_room(stream); !room) co_return room;
  // The whole span goes in as soon as any room exists, without the cap write_all applies, so
  // unacked may rise well above send_limit_.
  stream.outgoing.append_shared(std::move(owner), data);
  queue_stream(stream);
  co_return std::expected<void, StreamError>{};
}

asio::awaitable<std::expected<void, StreamError>> QuicConnection::wait_for_room(StreamState& stream) {
  for (;;) {
    // The peer stopped the stream but its code is still unknown: wait up to a second so the error
    // can carry it.
    if (stream.peer_stopped && !stream.stop_code) co_await wait_for_stop_code(stream);
    if (auto failure = send_failure(stream, is_closed())) co_return std::unexpected(*failure);
    if (stream.outgoing.unacked() < send_limit_) co_return std::expected<void, StreamError>{};
    if (!co_await stream.writable.wait()) co_return std::unexpected(StreamError{StreamError::Kind::Cancelled, 0});
  }
}

asio::awaitable<void> QuicConnection::wait_for_stop_code(StreamState& stream) {
  // The code arrives when the stream closes, normally one round trip after the peer's answer;
  // a peer that keeps its own side open leaves it unknown (reported as 0).
  asio::steady_timer deadline(timer_.get_executor(), std::chrono::seconds(1));
  // expired lives in this coroutine frame. After cancel the handler gets an error and returns
  // before touching it.
  bool expired = false;
  deadline.async_wait([weak = stream.weak_from_this(), &expired](const asio::error_code& ec) {
    if (ec) return;
    if (auto alive = weak.lock()) {
      expired = true;
      alive->writable.notify();
    }
  });
  // The loop ends when the code arrives, the stream leaves QUIC, the connection closes, the timer
  // fires or the wait is cancelled.
  while (!stream.stop_code && stream.open_in_quic && !is_closed() && !expired)
    if (!co_await stream.writable.wait()) break;
  deadline.cancel();
}

// finish only marks fin_requested and queues the stream. The FIN rides on the packet that takes
// the last unsent bytes. A second call fails with Closed through send_failure.
std::expected<void, StreamError> QuicConnection::finish(StreamState& stream) {
  if (auto failure = send_failure(stream, is_closed())) return std::unexpected(*failure);
  stream.fin_requested = true;
  queue_stream(stream);
  return {};
}

asio::awaitable<std::expected<std::size_t, StreamError>> QuicConnection::read_some(StreamState& stream,
                                                                                   std::span<std::uint8_t> buffer) {
  auto keep = shared_from_this();
  // An empty buffer yields 0 at once, the same value that reports end of stream.
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    if (stream.reset_code) co_return std::unexpected(StreamError{StreamError::Kind::ResetByPeer, *stream.reset_code});
    if (stream.read_stopped) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0});
    // Buffered bytes are served first. Only when none are buffered does the reader park its buffer
    // in landing, so arriving data can be copied straight into it and counted in landed.
    if (stream.received.size() > 0) {
      std::size_t n = stream.received.read(buffer);
      return_credit(stream, n);
      co_return n;
    }
    if (stream.fin_received) co_return std::size_t{0};
    if (is_closed()) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0});
    stream.landing = buffer;
    stream.landed = 0;
    const bool woken = co_await stream.readable.wait();
    // Resetting landed to 0 keeps bytes from being counted again by a later read.
    const std::size_t landed = std::exchange(stream.landed, 0);
    stream.landing = {};
    if (landed > 0) {
      // Bytes that landed are the reader's, even when it was cancelled meanwhile.
      return_credit(stream, landed);
      co_return landed;
    }
    if (!woken) co_return std::unexpected(StreamError{StreamError::Kind::Cancelled, 0});
  }
}

// The credit returned equals the bytes consumed, for the stream and for the connection, so the
// peer's windows slide forward as the reader drains.
void QuicConnection::return_credit(StreamState& stream, std::uint64_t consumed) {
  if (consumed == 0 || phase_ == Phase::Ended || conn_ == nullptr || is_closed()) return;
  if (stream.open_in_quic) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, consumed);
  // Connection credit grows even after the stream left QUIC, because its bytes still counted
  // against the connection window.
  ngtcp2_conn_extend_max_offset(conn_, consumed);
  schedule_write();
}

void QuicConnection::reset(StreamState& stream, std::uint64_t code) {
  // A repeated call does nothing. write_reset also makes send_failure report Closed and keeps a
  // later STREAM_SHUT_WR from being taken as the peer stopping.
  if (stream.write_reset) return;
  stream.write_reset = true;
  if (stream.open_in_quic && !is_closed()) {
    ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
    schedule_write();
  }
  // Parked writers wake and see the reset.
  stream.writable.notify();
}

void QuicConnection::stop_sending(StreamState& stream, std::uint64_t code) {
  if (stream.read_stopped) return;
  stream.read_stopped = true;
  // Dropped bytes are returned as connection credit; otherwise they would shrink the connection
  // window for good.
  std::size_t dropped = stream.received.clear();
  if (!is_closed() && conn_ != nullptr) {
    ngtcp2_conn_extend_max_offset(conn_, dropped);
    // No STOP_SENDING is sent once the read side has ended by FIN or by reset.
    if (stream.open_in_quic && !stream.fin_received && !stream.reset_code) {
      ngtcp2_conn_shutdown_stream_read(conn_, stream.id, code);
    }
    schedule_write();
  }
  stream.readable.notify();
}

void QuicConnection::release(StreamState& stream) {
  // Both directions are closed. A stream that was already finished keeps its FIN instead of being
  // reset, and both codes are 0.
  if (!stream.fin_requested) reset(stream, 0);
  stop_sending(stream, 0);
}

}  // namespace kelvo::net::detail
