// Messages on streams: each message travels as a 4-byte little-endian length followed by its
// frame (core/wire/frame.h); several may follow one another on a stream. A frame above
// MAX_FRAME_LEN is refused by its length alone on both sides: the sender writes nothing, the
// receiver reads no body and allocates nothing for it. Below the limit the receiver's buffer grows
// with the bytes that actually arrive, never ahead of them by more than 64 KiB or what has come.
//
//   if (auto sent = co_await send_message(stream, msg::Stat{.key = "a/b"}); !sent) ...
//   auto reply = co_await recv_message(stream);
//   if (!reply) return fail(reply.error());
//   if (!*reply) return fail(NetError{NetError::StreamClosed{}});   // the peer finished instead
#pragma once

#include "core/net/net_error.h"
#include "core/net/stream.h"
#include "core/wire/message.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace kelvo {

// send_message encodes `message`, refuses a frame longer than MAX_FRAME_LEN with
// Wire(TooLarge(length)) before writing anything, then writes the length and the frame. A write
// failure is Io. The stream is not finished.
asio::awaitable<std::expected<void, NetError>> send_message(net::Stream& stream, const Message& message);

// message_arrived is true when a whole message of at most MAX_FRAME_LEN bytes has arrived on
// `stream` and not been read: recv_message takes it without waiting for the peer.
bool message_arrived(const net::Stream& stream);

// append_message adds `message` to `out` as it travels, its length and then its frame, so that
// several messages go out with one write (send_encoded). A frame longer than MAX_FRAME_LEN is
// refused with Wire(TooLarge(length)) and nothing is added.
std::expected<void, NetError> append_message(std::vector<std::uint8_t>& out, const Message& message);

// send_encoded writes bytes made by append_message; a write failure is Io. The stream is not
// finished.
asio::awaitable<std::expected<void, NetError>> send_encoded(net::Stream& stream, std::span<const std::uint8_t> bytes);

// recv_message reads one message. The peer finishing the stream before the first byte of a
// length gives nothing (end of stream); finishing it later, or a failed read, is Io; a length
// above `max_len` (MAX_FRAME_LEN unless the reader expects less, such as a first message from a
// peer not yet signed in) is Wire(TooLarge(length)), with the body left unread; a frame that does
// not decode is Frame (read whole, so the stream stays on a message boundary).
asio::awaitable<std::expected<std::optional<Message>, NetError>> recv_message(net::Stream& stream,
                                                                              std::size_t max_len = MAX_FRAME_LEN);

}  // namespace kelvo
