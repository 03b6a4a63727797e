/*
 * Forwards each Stream operation to the connection that owns the stream's shared state, after a
 * guard that turns an empty Stream into a Closed error (or 0, or -1). The only logic of its own is
 * read_exact's loop over read_some, and release, which hands the state back to the io thread when
 * a Stream is dropped or overwritten.
 */
#include "core/net/stream.h"

#include "core/net/connection.h"
#include "core/net/quic_connection.h"
#include "core/net/runtime.h"

#include <asio/post.hpp>

namespace kelvo::net {

std::string to_string(const StreamError& error) {
  switch (error.kind) {
    case StreamError::Kind::FinishedEarly:
      return "stream finished early (" + std::to_string(error.value) + " bytes read)";
    case StreamError::Kind::ResetByPeer:
      return "stream reset by peer: error " + std::to_string(error.value);
    case StreamError::Kind::StoppedByPeer:
      return "sending stopped by peer: error " + std::to_string(error.value);
    case StreamError::Kind::ConnectionLost:
      return "connection lost";
    case StreamError::Kind::Closed:
      return "closed stream";
    case StreamError::Kind::Cancelled:
      return "operation cancelled";
  }
  // Reached only for a kind value outside the enumerators, for example one made by a cast.
  return "closed stream";
}

Stream::Stream(std::shared_ptr<Connection> connection, std::shared_ptr<detail::StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

// Releases the stream this side already holds first, so it is given back rather than leaked when
// another is moved in; self-assignment skips that.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Stream::~Stream() { release(); }

// Moving both pointers into the posted task empties this Stream. The captured connection keeps the
// Connection alive until the io thread has run the release.
void Stream::release() {
  if (!state_) return;
  // The connection's state lives on the io thread; let it tidy up there.
  asio::post(io_executor(),
             [state = std::move(state_), connection = std::move(connection_)] { state->connection->release(*state); });
}

std::int64_t Stream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<std::expected<void, StreamError>> Stream::write_all(std::span<const std::uint8_t> data) {
  if (!state_) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0});
  co_return co_await state_->connection->write_all(*state_, data);
}

asio::awaitable<std::expected<void, StreamError>> Stream::write_shared(std::shared_ptr<const void> owner,
                                                                       std::span<const std::uint8_t> data) {
  if (!state_) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0});
  co_return co_await state_->connection->write_shared(*state_, std::move(owner), data);
}

std::expected<void, StreamError> Stream::finish() {
  if (!state_) return std::unexpected(StreamError{StreamError::Kind::Closed, 0});
  return state_->connection->finish(*state_);
}

asio::awaitable<std::expected<std::size_t, StreamError>> Stream::read_some(std::span<std::uint8_t> buffer) {
  if (!state_) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0});
  co_return co_await state_->connection->read_some(*state_, buffer);
}

asio::awaitable<std::expected<void, StreamError>> Stream::read_exact(std::span<std::uint8_t> buffer) {
  // Trace: a 41-byte buffer that gets 30 bytes and then 0 from a finished stream fails with
  // FinishedEarly and value 30; errors from read_some pass through unchanged.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = co_await read_some(buffer.subspan(filled));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::unexpected(StreamError{StreamError::Kind::FinishedEarly, filled});
    filled += *got;
  }
  co_return std::expected<void, StreamError>{};
}

std::size_t Stream::buffered() const { return state_ ? state_->received.size() : 0; }

std::size_t Stream::peek(std::span<std::uint8_t> buffer) const { return state_ ? state_->received.peek(buffer) : 0; }

// An empty Stream ignores reset and stop_sending, since they return nothing to fail with.
void Stream::reset(std::uint64_t code) {
  if (state_) state_->connection->reset(*state_, code);
}

void Stream::stop_sending(std::uint64_t code) {
  if (state_) state_->connection->stop_sending(*state_, code);
}

}  // namespace kelvo::net
