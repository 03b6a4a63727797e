// Frames: how one Message travels as bytes. A frame is the version byte 0 followed by the
// message body (message.h); it has no length of its own, its end is the end of the byte range.
// On a stream, frames ride behind a 4-byte little-endian length prefix; the stream layer holds
// that length to MAX_FRAME_LEN, the codec itself imposes no size limit.
//
//   std::vector<std::uint8_t> bytes = encode_frame(msg::Stat{.key = "a/b"});   // 00 0B 03 61 2F 62
//   auto m = decode_frame(bytes);
//   if (!m) return to_string(m.error());    // e.g. "unsupported protocol version 1"
//
//   auto prefix = encode_frame_prefix(bytes.size());         // 06 00 00 00
//   std::uint32_t length = decode_frame_prefix(prefix);      // 6
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/wire/message.h"

namespace kelvo {

// PROTOCOL_VERSION is the only protocol version spoken or accepted: the first byte of every frame
// and chunk header.
inline constexpr std::uint8_t PROTOCOL_VERSION = 0;

// MAX_FRAME_LEN is the largest frame the stream layer sends or accepts (16 MiB).
inline constexpr std::size_t MAX_FRAME_LEN = 16 * 1024 * 1024;

// FRAME_PREFIX_LEN is the size of the length prefix in front of each frame on a stream.
inline constexpr std::size_t FRAME_PREFIX_LEN = 4;

// FramePrefix is a frame's length prefix as it travels.
using FramePrefix = std::array<std::uint8_t, FRAME_PREFIX_LEN>;

// encode_frame_prefix returns `length` as 4 bytes, little-endian. It does not check `length`
// against MAX_FRAME_LEN: the sender does that before it writes anything.
FramePrefix encode_frame_prefix(std::uint32_t length);

// decode_frame_prefix returns the length a prefix declares. Every value is a valid decoding; the
// reader compares it with its own limit (MAX_FRAME_LEN, or less where less will do).
std::uint32_t decode_frame_prefix(const FramePrefix& prefix);

// FrameError is why a frame could not be decoded.
struct FrameError {
  // Empty: the frame has no bytes at all.
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  // UnsupportedVersion: the first byte is not PROTOCOL_VERSION.
  struct UnsupportedVersion {
    std::uint8_t version;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  // Malformed: the body did not decode; `detail` is the decoder's text (to_string(DecodeError)).
  struct Malformed {
    std::string detail;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  std::variant<Empty, UnsupportedVersion, Malformed> kind;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// to_string gives the error's text: "empty frame", "unsupported protocol version {v}",
// "malformed frame body: {detail}".
std::string to_string(const FrameError& error);

// encode_frame returns PROTOCOL_VERSION followed by the body of `message`.
std::vector<std::uint8_t> encode_frame(const Message& message);

// decode_frame checks, in order: no bytes (Empty); a first byte other than 0
// (UnsupportedVersion, whatever follows); then decodes one message from the rest (Malformed on
// failure). Bytes left after a complete message are ignored.
[[nodiscard]] std::expected<Message, FrameError> decode_frame(std::span<const std::uint8_t> bytes);

}  // namespace kelvo
