// ClientError: the failure of every operation of the protocol client.
//
// Texts are built in one place, `to_string`: a transport failure keeps its own text ("stream
// closed"), the others are prefixed ("connect: ...", "server error 404: ...", "protocol violation:
// ...", "chunk verification failed for <hash> (I5)", "i/o: ...").
//
//   co_return std::unexpected(ClientError::unexpected(reply));   // "protocol violation: unexpected message: Ack {
//   class: Wal }"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/content/chunk.h"
#include "core/net/message_stream.h"
#include "core/net/net_error.h"
#include "core/net/stream.h"
#include "core/wire/message.h"

namespace kelvo {

struct ClientError {
  struct Connect {
    std::string text;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Server {
    std::uint16_t code = 0;
    std::string message;
    friend bool operator==(const Server&, const Server&) = default;
  };
  struct Protocol {
    std::string text;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  struct Verify {
    ChunkHash hash;
    friend bool operator==(const Verify&, const Verify&) = default;
  };
  struct Io {
    std::string text;  // the operating system's description
    friend bool operator==(const Io&, const Io&) = default;
  };
  std::variant<NetError, Connect, Server, Protocol, Verify, Io> kind;

  // unexpected is the failure for a reply of the wrong kind: "protocol violation: unexpected
  // message: " followed by the reply's debug form.
  static ClientError unexpected(const Message& reply);
  // protocol, io and server shorten the common constructions.
  static ClientError protocol(std::string text) { return {Protocol{std::move(text)}}; }
  static ClientError io_errno(int code);
  static ClientError server(const msg::Error& e) { return {Server{e.code, e.message}}; }
  // stream is a failed chunk-stream read or write: Net(Io) with the transport's text.
  static ClientError stream(const net::StreamError& e) { return {io_error(e)}; }

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

std::string to_string(const ClientError& error);

template <typename T>
using ClientResult = std::expected<T, ClientError>;

}  // namespace kelvo
