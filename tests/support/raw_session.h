// RawSession: a QUIC connection to a server with its first stream, spoken to byte by byte, for
// tests of what hostile or careless clients send; and the helpers such tests share.
//
//   auto eve = test::run(signed_in(options, target, "eve@example.org", "password"));
//   EXPECT_EQ(test::run(send_and_read(eve->control, framed(msg::Stat{"eve/x"}), false)), "StatOk");
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/connection.h"
#include "core/net/net_error.h"
#include "core/net/options.h"
#include "core/net/stream.h"
#include "core/wire/message.h"

namespace kelvo::testing {

using Bytes = std::vector<std::uint8_t>;

// prefixed puts the 4-byte little-endian length in front of `frame`; framed encodes and prefixes.
Bytes prefixed(const Bytes& frame);
Bytes framed(const Message& m);

// outcome describes what came back on a stream: "Error 400: <text>", another message's name,
// "end of stream", or the transport's failure text.
std::string outcome(const std::expected<std::optional<Message>, NetError>& r);

// send_and_read writes `bytes` (then finishes the stream if asked) and describes the answer.
asio::awaitable<std::string> send_and_read(net::Stream& stream, Bytes bytes, bool finish);

// on_new_stream writes `bytes` on a new stream, finishes it and describes the answer.
asio::awaitable<std::string> on_new_stream(std::shared_ptr<net::Connection> connection, Bytes bytes);

struct RawSession {
  std::shared_ptr<net::Connection> connection;
  net::Stream control;
};

// dial connects and opens the control stream; signed_in also signs in with a password.
asio::awaitable<std::expected<RawSession, std::string>> dial(net::ClientOptions options,
                                                             asio::ip::udp::endpoint server);
asio::awaitable<std::expected<RawSession, std::string>> signed_in(net::ClientOptions options,
                                                                  asio::ip::udp::endpoint server, std::string email,
                                                                  std::string password);

}  // namespace kelvo::testing
