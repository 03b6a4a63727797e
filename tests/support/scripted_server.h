// ScriptedServer: a QUIC test server on loopback that does exactly what a test says, to drive
// the client through good and bad exchanges.
//
// For each connection a test gives a ConnectionScript: a Script for the control stream (the
// first stream the client opens) and Scripts for the chunk streams that follow, in the order the
// client opens them. A Script is a list of steps run in order: expect a message, answer with a
// message or raw bytes, send or receive a chunk, finish, reset, stop sending, close the
// connection, stall. When a chunk stream has no script, the server serves it the standard way:
// a ChunkGet is answered with the chunk's 41-byte header and bytes from chunks() (or a reset with
// code 404 if it has none), and an upload (header and bytes, then the client's finish) is
// stored and answered with ChunkAck of class Durable. When the control script has run out, the
// server keeps the stream open and records any further message as a failure. A step that fails
// (an unexpected message, a broken stream) is recorded in failures() and ends its script; the
// stream is then dropped, which the client sees as a reset.
//
//   test::ScriptedServer server(*pki);
//   server.add_connection({.control = test::Script()
//                               .expect<msg::Hello>()
//                               .reply(msg::HelloAck{.version = 0, .capabilities = {"identity=ada"}, .parallelism = 4})
//                               .expect(msg::Stat{.key = "k"})
//                               .reply(msg::Error{.code = 404, .message = "no such key"})});
//   ... run the client against server.address() ...
//   EXPECT_THAT(server.failures(), IsEmpty());
#pragma once

#include "core/content/chunk.h"
#include "core/net/listener.h"
#include "core/wire/chunk_header.h"
#include "core/wire/frame.h"
#include "core/wire/message.h"
#include "tests/support/test_pki.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvo::test {

// Script is the steps the server runs on one stream.
class Script {
 public:
  struct ExpectMessage {
    std::optional<std::size_t> index;  // the message kind (variant index), if it matters
    std::optional<Message> exact;      // the exact message, if it matters
  };
  struct ExpectEnd {};  // the client finishes its side here
  struct Reply {
    Message message;
  };
  struct Raw {
    std::vector<std::uint8_t> bytes;
  };
  struct ReceiveChunk {};  // a chunk header and its bytes; stored in uploads()
  struct AckChunk {        // ChunkAck for the chunk just received
    DurabilityClass durability;
  };
  struct Finish {};
  struct Reset {
    std::uint64_t code;
  };
  struct StopSending {
    std::uint64_t code;
  };
  struct CloseConnection {
    std::uint64_t code;
  };
  struct Stall {
    std::chrono::milliseconds duration;  // max(): until the connection ends
  };
  using Step = std::variant<ExpectMessage, ExpectEnd, Reply, Raw, ReceiveChunk, AckChunk, Finish, Reset, StopSending,
                            CloseConnection, Stall>;

  // expect: the next message equals `message`.
  Script& expect(Message message);
  // expect<T>: the next message is a T, whatever its fields.
  template <typename T>
  Script& expect() {
    steps_.push_back(ExpectMessage{Message(T{}).index(), std::nullopt});
    return *this;
  }
  // expect_any: the next message is anything.
  Script& expect_any();
  // expect_end: the client finishes its sending side before any further message.
  Script& expect_end();
  // reply sends `message` (length prefix and frame).
  Script& reply(Message message);
  // raw sends bytes as they are.
  Script& raw(std::vector<std::uint8_t> bytes);
  // send_chunk sends a chunk header for `bytes` (with `hash`, normally the bytes' own) and the bytes.
  Script& send_chunk(const ChunkHash& hash, const std::vector<std::uint8_t>& bytes);
  // receive_chunk reads a chunk header and its bytes (an upload).
  Script& receive_chunk();
  // ack_chunk replies ChunkAck for the chunk received last, with class `durability`.
  Script& ack_chunk(DurabilityClass durability = DurabilityClass::Durable);
  Script& finish();
  Script& reset(std::uint64_t code);
  Script& stop_sending(std::uint64_t code);
  Script& close_connection(std::uint64_t code = 0);
  // stall waits `duration` before the next step (default: until the connection ends).
  Script& stall(std::chrono::milliseconds duration = std::chrono::milliseconds::max());

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// ConnectionScript is what the server does on one connection.
struct ConnectionScript {
  Script control{};  // the first stream the client opens
  std::vector<Script>
      chunk_streams{};  // the following ones, in the order opened; the rest get the standard chunk service
};

class ScriptedServer {
 public:
  // The server listens on `bind` (any free port) with the certificate of `pki`; `options` may
  // tighten its limits.
  explicit ScriptedServer(const TestPki& pki, const std::string& bind = "127.0.0.1");
  ScriptedServer(const TestPki& pki, net::ServerOptions options, const std::string& bind = "127.0.0.1");
  ~ScriptedServer();

  asio::ip::udp::endpoint address() const { return address_; }

  // add_connection queues the script for the next connection that arrives; a connection without
  // a script gets an empty one.
  void add_connection(ConnectionScript script);
  // add_chunk makes a chunk available to ChunkGet on chunk streams without a script.
  void add_chunk(const std::vector<std::uint8_t>& bytes);

  // failures are the expectations that did not hold, as texts; empty when all went as scripted.
  std::vector<std::string> failures() const;
  // received is every message read on control streams, in order.
  std::vector<Message> received() const;
  // uploads are the chunks received, by hash, with the bytes as received.
  std::map<ChunkHash, std::vector<std::uint8_t>> uploads() const;
  // connections is how many connections have been accepted.
  int connections() const;

  // The running scripts report here (io thread).
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<net::Listener> listener_;
  asio::ip::udp::endpoint address_;
};

}  // namespace kelvo::test
