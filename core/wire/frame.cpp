/*
 * Wraps a Message into a frame, a version byte followed by the body, and unwraps it. It also
 * converts a stream's 4-byte length prefix to and from a number, least significant byte first.
 * decode_frame gives the bytes after the version to a fresh BodyReader, so body positions and the
 * list budget start from the body.
 */
#include "core/wire/frame.h"

namespace kelvo {

std::string to_string(const FrameError& error) {
  if (std::holds_alternative<FrameError::Empty>(error.kind)) return "empty frame";
  if (const auto* v = std::get_if<FrameError::UnsupportedVersion>(&error.kind)) {
    return "unsupported protocol version " + std::to_string(v->version);
  }
  return "malformed frame body: " + std::get<FrameError::Malformed>(error.kind).detail;
}

FramePrefix encode_frame_prefix(std::uint32_t length) {
  FramePrefix prefix{};
  // Example: a length of 6 gives 06 00 00 00; decode_frame_prefix reverses the same shifts.
  for (std::size_t i = 0; i < FRAME_PREFIX_LEN; ++i) prefix[i] = static_cast<std::uint8_t>(length >> (8 * i));
  return prefix;
}

std::uint32_t decode_frame_prefix(const FramePrefix& prefix) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < FRAME_PREFIX_LEN; ++i) length |= static_cast<std::uint32_t>(prefix[i]) << (8 * i);
  return length;
}

std::vector<std::uint8_t> encode_frame(const Message& message) {
  std::vector<std::uint8_t> out{PROTOCOL_VERSION};
  encode_message(message, out);
  return out;
}

std::expected<Message, FrameError> decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(FrameError{FrameError::Empty{}});
  if (bytes[0] != PROTOCOL_VERSION) return std::unexpected(FrameError{FrameError::UnsupportedVersion{bytes[0]}});
  BodyReader reader(bytes.subspan(1));
  auto message = decode_message(reader);
  // The DecodeError text becomes the Malformed detail.
  if (!message) return std::unexpected(FrameError{FrameError::Malformed{to_string(message.error())}});
  return std::move(*message);
}

}  // namespace kelvo
