#include "core/net/message_stream.h"

#include "core/wire/frame.h"

#include <algorithm>
#include <vector>

namespace kelvo {
namespace {

// FIRST_BODY_STEP is how much of a frame body is allocated before any of it has arrived.
constexpr std::size_t FIRST_BODY_STEP = 64 * 1024;

// read_body reads a frame body of `length` bytes. The buffer grows as the bytes arrive, at most
// doubling what has come so far, so a peer that declares a large frame and sends little of it
// costs the receiver little memory. A stream that ends early reports the body bytes read.
asio::awaitable<std::expected<std::vector<std::uint8_t>, net::StreamError>> read_body(net::Stream& stream,
                                                                                      std::size_t length) {
  std::vector<std::uint8_t> body;
  body.reserve(std::min(length, FIRST_BODY_STEP));
  while (body.size() < length) {
    const std::size_t have = body.size();
    body.resize(have + std::min(length - have, std::max(FIRST_BODY_STEP, have)));
    auto read = co_await stream.read_exact(std::span(body).subspan(have));
    if (!read) {
      net::StreamError error = read.error();
      if (error.kind == net::StreamError::Kind::FinishedEarly) error.value += have;
      co_return std::unexpected(error);
    }
  }
  co_return body;
}

}  // namespace

asio::awaitable<std::expected<void, NetError>> send_message(net::Stream& stream, const Message& message) {
  std::vector<std::uint8_t> bytes;
  if (auto added = append_message(bytes, message); !added) co_return std::unexpected(std::move(added.error()));
  co_return co_await send_encoded(stream, bytes);
}

bool message_arrived(const net::Stream& stream) {
  FramePrefix prefix{};
  if (stream.peek(prefix) < prefix.size()) return false;
  const std::uint32_t length = decode_frame_prefix(prefix);
  return length <= MAX_FRAME_LEN && stream.buffered() >= prefix.size() + length;
}

std::expected<void, NetError> append_message(std::vector<std::uint8_t>& out, const Message& message) {
  std::vector<std::uint8_t> frame = encode_frame(message);
  if (frame.size() > MAX_FRAME_LEN)
    return std::unexpected(NetError{NetError::Wire{WireError{WireError::TooLarge{frame.size()}}}});
  const FramePrefix prefix = encode_frame_prefix(static_cast<std::uint32_t>(frame.size()));
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), frame.begin(), frame.end());
  return {};
}

asio::awaitable<std::expected<void, NetError>> send_encoded(net::Stream& stream, std::span<const std::uint8_t> bytes) {
  if (auto written = co_await stream.write_all(bytes); !written) co_return std::unexpected(io_error(written.error()));
  co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<std::optional<Message>, NetError>> recv_message(net::Stream& stream,
                                                                              std::size_t max_len) {
  FramePrefix prefix{};
  if (auto read = co_await stream.read_exact(prefix); !read) {
    const net::StreamError& error = read.error();
    if (error.kind == net::StreamError::Kind::FinishedEarly && error.value == 0) co_return std::nullopt;
    co_return std::unexpected(io_error(error));
  }
  const std::uint32_t length = decode_frame_prefix(prefix);
  if (length > max_len) co_return std::unexpected(NetError{NetError::Wire{WireError{WireError::TooLarge{length}}}});
  auto frame = co_await read_body(stream, length);
  if (!frame) co_return std::unexpected(io_error(frame.error()));
  auto message = decode_frame(*frame);
  if (!message) co_return std::unexpected(NetError{NetError::Frame{message.error()}});
  co_return std::optional<Message>(std::move(*message));
}

}  // namespace kelvo
