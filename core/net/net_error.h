// NetError: the error of sending and receiving messages on streams (and of the chunk-stream reads
// built on them). A transport failure keeps only its text.
//
//   auto reply = co_await recv_message(stream);
//   if (!reply) log(to_string(reply.error()));     // "i/o: stream reset by peer: error 3"
#pragma once

#include "core/net/stream.h"
#include "core/wire/chunk_header.h"
#include "core/wire/frame.h"

#include <string>
#include <variant>

namespace kelvo {

struct NetError {
  // Wire: a length prefix or chunk header was refused (e.g. a frame above MAX_FRAME_LEN).
  struct Wire {
    WireError error;
    friend bool operator==(const Wire&, const Wire&) = default;
  };
  // Frame: a complete frame did not decode.
  struct Frame {
    FrameError error;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  // StreamClosed: the peer finished the stream where a reply was expected.
  struct StreamClosed {
    friend bool operator==(const StreamClosed&, const StreamClosed&) = default;
  };
  // Io: a stream read or write failed; `text` is the transport's description.
  struct Io {
    std::string text;
    friend bool operator==(const Io&, const Io&) = default;
  };
  std::variant<Wire, Frame, StreamClosed, Io> kind;

  friend bool operator==(const NetError&, const NetError&) = default;
};

// to_string gives "wire error: {error}", "frame error: {error}", "stream closed" or "i/o: {text}".
std::string to_string(const NetError& error);

// io_error captures a stream failure as NetError::Io with its text.
NetError io_error(const net::StreamError& error);

}  // namespace kelvo
