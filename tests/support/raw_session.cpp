/*
 * Helpers for tests that talk to a server byte by byte. prefixed and framed build length-prefixed
 * frames, and send_and_read writes bytes to a stream and turns the reply into a short text through
 * outcome. dial and signed_in set up a RawSession: a connection plus the first stream opened on
 * it. signed_in builds on dial and send_and_read, so a failure at any stage reaches the test as a
 * text it can compare. These coroutines return failures as strings instead of throwing.
 */
#include "tests/support/raw_session.h"

#include "core/client/client.h"
#include "core/net/message_stream.h"
#include "core/wire/frame.h"
#include "tests/support/stream_server.h"

namespace kelvo::testing {

Bytes prefixed(const Bytes& frame) {
  // The size is cast to 32 bits for the prefix, so a 10-byte frame comes out as the prefix bytes
  // followed by those 10 bytes.
  const FramePrefix prefix = encode_frame_prefix(static_cast<std::uint32_t>(frame.size()));
  Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Bytes framed(const Message& m) { return prefixed(encode_frame(m)); }

std::string outcome(const std::expected<std::optional<Message>, NetError>& r) {
  if (!r) return to_string(r.error());
  if (!*r) return "end of stream";
  // An Error reply keeps its code and text, so code 404 with "no such key" gives "Error 404: no
  // such key" and tests can match the exact reason; any other message becomes just its name.
  if (auto* e = std::get_if<msg::Error>(&**r)) return "Error " + std::to_string(e->code) + ": " + e->message;
  return std::string(message_name(**r));
}

asio::awaitable<std::string> send_and_read(net::Stream& stream, Bytes bytes, bool finish) {
  if (auto written = co_await stream.write_all(bytes); !written) co_return "write: " + to_string(written.error());
  // Finishing closes only the sending side, so the reply can still be read below; the result of
  // finish is discarded.
  if (finish) (void)stream.finish();
  auto reply = co_await recv_message(stream);
  co_return outcome(reply);
}

asio::awaitable<std::string> on_new_stream(std::shared_ptr<net::Connection> connection, Bytes bytes) {
  auto stream = co_await connection->open_stream();
  if (!stream) co_return "open: " + stream.error().text;
  co_return co_await send_and_read(*stream, std::move(bytes), true);
}

asio::awaitable<std::expected<RawSession, std::string>> dial(net::ClientOptions options,
                                                             asio::ip::udp::endpoint server) {
  auto connection = co_await test::connect(options, server, "127.0.0.1");
  if (!connection) co_return std::unexpected(connection.error().text);
  auto control = co_await (*connection)->open_stream();
  if (!control) co_return std::unexpected(control.error().text);
  RawSession session{std::move(*connection), std::move(*control)};
  co_return session;
}

asio::awaitable<std::expected<RawSession, std::string>> signed_in(net::ClientOptions options,
                                                                  asio::ip::udp::endpoint server, std::string email,
                                                                  std::string password) {
  auto session = co_await dial(options, server);
  if (!session) co_return session;
  const Message hello = msg::Hello{0, {}, 16, login_auth(email, password)};
  auto reply = co_await send_and_read(session->control, framed(hello), false);
  // Any reply other than HelloAck becomes the failure text, so a rejected sign-in returns
  // something like "Error <code>: <text>" instead of a session.
  if (reply != "HelloAck") co_return std::unexpected(reply);
  co_return session;
}

}  // namespace kelvo::testing
