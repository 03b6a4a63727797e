#include "core/client/client.h"

#include <asio/this_coro.hpp>

#include "core/net/runtime.h"

namespace kelvo {
namespace {

std::vector<std::uint8_t> credential(std::string_view form, std::string_view email, std::string_view secret) {
  std::vector<std::uint8_t> blob;
  blob.reserve(form.size() + email.size() + secret.size() + 2);
  blob.insert(blob.end(), form.begin(), form.end());
  blob.push_back(0);
  blob.insert(blob.end(), email.begin(), email.end());
  blob.push_back(0);
  blob.insert(blob.end(), secret.begin(), secret.end());
  return blob;
}

// reply_of turns what recv_message gave into the result of an exchange.
ClientResult<Message> reply_of(std::expected<std::optional<Message>, NetError> received) {
  if (!received) return std::unexpected(ClientError{std::move(received.error())});
  if (!*received) return std::unexpected(ClientError{NetError{NetError::StreamClosed{}}});
  if (auto* error = std::get_if<msg::Error>(&**received)) return std::unexpected(ClientError::server(*error));
  return std::move(**received);
}

}  // namespace

std::vector<std::uint8_t> login_auth(std::string_view email, std::string_view password) {
  return credential("login", email, password);
}

std::vector<std::uint8_t> photo_auth(std::string_view email, std::string_view photo_hash) {
  return credential("photo", email, photo_hash);
}

Grants grants_of(const msg::HelloAck& ack) {
  Grants grants;
  auto take = [](std::optional<std::string>& field, const std::string& entry, std::string_view prefix) {
    if (!field && entry.starts_with(prefix)) field = entry.substr(prefix.size());
  };
  for (const std::string& entry : ack.capabilities) {
    take(grants.identity, entry, "identity=");
    take(grants.token, entry, "token=");
    take(grants.home, entry, "home=");
    if (entry == "role=admin") grants.is_admin = true;
  }
  grants.parallelism = ack.parallelism >= 2 ? ack.parallelism : 1;
  return grants;
}

KelvoClient::KelvoClient(std::shared_ptr<net::Connection> connection, net::Stream control, Grants grants)
    : connection_(std::move(connection)),
      control_(std::move(control)),
      control_lock_(net::io_executor(), 1),
      chunk_slots_(net::io_executor(), MAX_CHUNK_TASKS),
      grants_(std::move(grants)) {}

KelvoClient::~KelvoClient() { close(); }

asio::awaitable<ClientResult<std::shared_ptr<KelvoClient>>> KelvoClient::connect(net::ClientEndpoint& endpoint,
                                                                                 const asio::ip::udp::endpoint& address,
                                                                                 std::string server_name,
                                                                                 std::vector<std::uint8_t> auth) {
  auto connection = co_await endpoint.connect(address, server_name);
  if (!connection) co_return std::unexpected(ClientError{ClientError::Connect{to_string(connection.error())}});

  // From here on every failure drops the connection, which closes it.
  auto fail = [&](ClientError error) {
    (*connection)->close();
    return std::unexpected(std::move(error));
  };
  auto control = co_await (*connection)->open_stream();
  if (!control) co_return fail(ClientError{ClientError::Connect{to_string(control.error())}});

  msg::Hello hello{.version = 0, .capabilities = {}, .parallelism = HELLO_PARALLELISM, .auth = std::move(auth)};
  if (auto sent = co_await send_message(*control, hello); !sent) co_return fail(ClientError{std::move(sent.error())});

  auto reply = reply_of(co_await recv_message(*control));
  if (!reply) co_return fail(std::move(reply.error()));
  auto* ack = std::get_if<msg::HelloAck>(&*reply);
  if (!ack) co_return fail(ClientError::unexpected(*reply));

  co_return std::make_shared<KelvoClient>(std::move(*connection), std::move(*control), grants_of(*ack));
}

asio::awaitable<ClientResult<Message>> KelvoClient::call(Message request) {
  auto self = shared_from_this();                       // the session outlives every exchange in flight
  co_await asio::this_coro::throw_if_cancelled(false);  // a cancelled wait is an error value, not an exception
  auto permit = co_await control_lock_.acquire();
  if (!permit) co_return std::unexpected(ClientError::protocol("call cancelled"));

  if (auto sent = co_await send_message(control_, request); !sent)
    co_return std::unexpected(ClientError{std::move(sent.error())});

  // The reply that belongs to this request must be read by this call and no other: if the wait
  // is abandoned, the stream is out of step for good, so the connection is closed.
  struct AbandonGuard {
    KelvoClient* client;
    bool armed = true;
    ~AbandonGuard() {
      if (armed) client->close();
    }
  } guard{this};
  auto received = co_await recv_message(control_);
  auto state = co_await asio::this_coro::cancellation_state;
  guard.armed = state.cancelled() != asio::cancellation_type::none;
  co_return reply_of(std::move(received));
}

bool KelvoClient::is_closed() const { return connection_->is_closed(); }

asio::awaitable<ClientResult<net::Stream>> KelvoClient::open_stream() {
  auto stream = co_await connection_->open_stream();
  if (!stream) co_return std::unexpected(ClientError{NetError{NetError::Io{to_string(stream.error())}}});
  co_return std::move(*stream);
}

void KelvoClient::close() {
  if (connection_) connection_->close();
}

}  // namespace kelvo
