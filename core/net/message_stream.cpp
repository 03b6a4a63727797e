#include "core/net/message_stream.h"

#include "core/wire/frame.h"

#include <array>
#include <vector>

namespace kelvo {

asio::awaitable<std::expected<void, NetError>> send_message(net::Stream& stream, const Message& message) {
  std::vector<std::uint8_t> frame = encode_frame(message);
  if (frame.size() > MAX_FRAME_LEN) {
    co_return std::unexpected(NetError{NetError::Wire{WireError{WireError::TooLarge{frame.size()}}}});
  }
  auto length = static_cast<std::uint32_t>(frame.size());
  std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  if (auto written = co_await stream.write_all(prefix); !written) co_return std::unexpected(io_error(written.error()));
  if (auto written = co_await stream.write_all(frame); !written) co_return std::unexpected(io_error(written.error()));
  co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<std::optional<Message>, NetError>> recv_message(net::Stream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto read = co_await stream.read_exact(prefix); !read) {
    const net::StreamError& error = read.error();
    if (error.kind == net::StreamError::Kind::FinishedEarly && error.value == 0) co_return std::nullopt;
    co_return std::unexpected(io_error(error));
  }
  std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                         static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  if (length > MAX_FRAME_LEN) co_return std::unexpected(NetError{NetError::Wire{WireError{WireError::TooLarge{length}}}});
  std::vector<std::uint8_t> frame(length);
  if (auto read = co_await stream.read_exact(frame); !read) co_return std::unexpected(io_error(read.error()));
  auto message = decode_frame(frame);
  if (!message) co_return std::unexpected(NetError{NetError::Frame{message.error()}});
  co_return std::optional<Message>(std::move(*message));
}

}  // namespace kelvo
