#include "core/client/client.h"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "core/net/message_stream.h"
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

namespace {

// is_public_name accepts what may stand in a copied address: a host name with an optional port
// ("s3.example.org:8443"), or for the link base an https URL without spaces or quotes.
bool is_public_name(std::string_view value, bool url) {
  if (value.empty() || value.size() > 255) return false;
  if (url && !value.starts_with("https://")) return false;
  for (char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == ':' || c == '[' || c == ']';
    if (!plain && !(url && (c == '/' || c == '_' || c == '~' || c == '%'))) return false;
  }
  return true;
}

}  // namespace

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
    auto take_public = [&entry](std::optional<std::string>& field, std::string_view prefix, bool url) {
      if (!field && entry.starts_with(prefix) && is_public_name(std::string_view(entry).substr(prefix.size()), url))
        field = entry.substr(prefix.size());
    };
    take_public(grants.link_base, "links=", true);
    take_public(grants.page_domain, "pages=", false);
    take_public(grants.s3_domain, "s3=", false);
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

asio::awaitable<ClientResult<void>> KelvoClient::call_many(std::size_t count, RequestAt request, TakeReply take) {
  auto self = shared_from_this();                       // the session outlives every exchange in flight
  co_await asio::this_coro::throw_if_cancelled(false);  // a cancelled wait is an error value, not an exception
  for (std::size_t first = 0; first < count; first += PIPELINE_TURN) {
    auto permit = co_await control_lock_.acquire();
    if (!permit) co_return std::unexpected(ClientError::protocol("call cancelled"));
    auto turn = co_await pipeline_turn(first, std::min(count, first + PIPELINE_TURN), request, take);
    if (!turn) co_return turn;
  }
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> KelvoClient::pipeline_turn(std::size_t first, std::size_t end,
                                                               const RequestAt& request, const TakeReply& take) {
  std::size_t sent = first;  // requests written
  std::size_t read = first;  // replies read
  // Replies still owed when this turn ends unread (a failed read, a cancellation, the coroutine
  // destroyed) would be taken by the next call for its own: the connection is closed instead.
  struct OwedGuard {
    KelvoClient* client;
    const std::size_t& sent;
    const std::size_t& read;
    ~OwedGuard() {
      if (sent > read) client->close();
    }
  } guard{this, sent, read};

  // The first failure in index order; later replies are only drained.
  std::optional<ClientError> failure;
  std::size_t failed_at = end;
  auto fail_at = [&](std::size_t index, ClientError error) {
    if (index < failed_at) failure = std::move(error), failed_at = index;
  };

  std::vector<std::uint8_t> encoded;
  while (read < sent || (sent < end && !failure)) {
    // Refill once half the window has been answered, so requests go out in batches of packets.
    if (!failure && sent < end && sent - read <= PIPELINE_WINDOW / 2) {
      encoded.clear();
      std::size_t batch_end = std::min(end, read + PIPELINE_WINDOW);
      for (std::size_t i = sent; i < batch_end; ++i) {
        if (auto added = append_message(encoded, request(i)); !added) {  // too large: never sent
          fail_at(i, ClientError{std::move(added.error())});
          batch_end = i;
        }
      }
      if (!encoded.empty()) {
        if (auto written = co_await send_encoded(control_, encoded); !written) {
          close();  // part of the batch may have gone out
          co_return std::unexpected(ClientError{std::move(written.error())});
        }
      }
      sent = batch_end;
    }
    if (read == sent) break;  // nothing owed: a request was refused before it went out
    auto received = co_await recv_message(control_);
    const bool in_step = received || std::holds_alternative<NetError::Frame>(received.error().kind);
    if (in_step) ++read;  // otherwise the reply is lost with the stream's framing
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      if (!received) co_return std::unexpected(ClientError{std::move(received.error())});
      co_return std::unexpected(ClientError::protocol("call cancelled"));
    }
    auto reply = reply_of(std::move(received));
    const std::size_t index = read - (in_step ? 1 : 0);
    if (!reply) {
      fail_at(index, std::move(reply.error()));
      if (!in_step) co_return std::unexpected(std::move(*failure));
    } else if (index < failed_at) {
      if (auto taken = take(index, std::move(*reply)); !taken) fail_at(index, std::move(taken.error()));
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return ClientResult<void>{};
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
