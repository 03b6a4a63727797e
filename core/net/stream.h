// Stream: one bidirectional QUIC stream of a connection, as an awaitable byte pipe each way.
//
// Writing copies into the stream's send buffer and waits only when that buffer is full (the peer
// has not acknowledged enough yet); reading waits for bytes. Flow-control credit goes back to
// the peer only as the application reads, so a slow reader holds its writer back and a stream
// never buffers more than its receive window. One task may read while another writes; two tasks
// must not read (or write) the same stream at once. All operations run on the io thread.
//
// Dropping a Stream that is still open resets its sending side (unless it was finished) and
// stops its receiving side (unless it was read to the end), so nothing is left behind; data
// already finished is still delivered.
//
//   auto stream = co_await connection->open_stream();
//   co_await stream->write_all(request);
//   stream->finish();
//   std::array<std::uint8_t, 41> header;
//   if (auto read = co_await stream->read_exact(header); !read) log(to_string(read.error()));
#pragma once

#include "core/net/stream_buffers.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kelvo::net {

class Connection;
namespace detail {
class QuicConnection;
struct StreamState;
}  // namespace detail

// StreamError is why a stream read or write failed; its texts are the transport's descriptions.
struct StreamError {
  enum class Kind {
    FinishedEarly,   // "stream finished early ({value} bytes read)"
    ResetByPeer,     // "stream reset by peer: error {value}"
    StoppedByPeer,   // "sending stopped by peer: error {value}"
    ConnectionLost,  // "connection lost"
    Closed,          // "closed stream": this side already finished, reset or stopped it
    Cancelled,       // "operation cancelled": the caller gave up waiting
  };
  Kind kind = Kind::Closed;
  // value is the bytes read (FinishedEarly) or the peer's error code (ResetByPeer, StoppedByPeer).
  std::uint64_t value = 0;

  friend bool operator==(const StreamError&, const StreamError&) = default;
};

std::string to_string(const StreamError& error);

class Stream {
 public:
  // An empty Stream belongs to no connection; every operation fails with Closed.
  Stream() = default;
  Stream(Stream&& other) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // id is the QUIC stream id (-1 for an empty Stream).
  std::int64_t id() const;

  // write_all queues all of `data` for sending; it returns once every byte is in the send buffer.
  asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> data);

  // write_shared queues `data` without copying it: `owner` keeps those bytes alive, unchanged,
  // until the peer acknowledged them. For large writes (a chunk), where a copy would cost time and
  // a second buffer of the same size.
  asio::awaitable<std::expected<void, StreamError>> write_shared(std::shared_ptr<const void> owner,
                                                                 std::span<const std::uint8_t> data);

  // finish ends the sending side after the bytes written so far.
  std::expected<void, StreamError> finish();

  // read_some waits for at least one byte and reads up to buffer.size() bytes; 0 means the peer
  // finished the stream and everything was read.
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer);

  // read_exact fills `buffer` completely; a stream that ends first gives FinishedEarly with the
  // number of bytes read (0 when it ended before the first byte).
  asio::awaitable<std::expected<void, StreamError>> read_exact(std::span<std::uint8_t> buffer);

  // buffered is how many bytes have arrived and not been read yet: what reads take without
  // waiting. peek copies up to buffer.size() of them without reading them.
  std::size_t buffered() const;
  std::size_t peek(std::span<std::uint8_t> buffer) const;

  // reset abandons the sending side: unacknowledged data is dropped and the peer's reads fail
  // with `code`.
  void reset(std::uint64_t code);

  // stop_sending abandons the receiving side: the peer is asked to stop sending, with `code`.
  void stop_sending(std::uint64_t code);

 private:
  friend class Connection;
  Stream(std::shared_ptr<Connection> connection, std::shared_ptr<detail::StreamState> state);
  void release();

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<detail::StreamState> state_;
};

}  // namespace kelvo::net
