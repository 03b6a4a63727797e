// A QuicConnection's life outside its callbacks: creation (client and server share all but the
// ngtcp2 constructor and the TLS session), datagrams in, the one timer, and the handshake's end.
// Sending, ending, streams and the callbacks have files of their own (quic_*.cpp).
#include "core/net/quic_connection.h"

#include "core/net/gso_batch.h"
#include "core/net/runtime.h"
#include "core/net/udp_endpoint.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kelvo::net::detail {
namespace {

// Example: 30000 ms becomes 30000 × NGTCP2_MILLISECONDS nanoseconds, that is 3 × 10^10.
ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// Every ID this side chooses has CID_LENGTH bytes; it returns false if the random generator fails.
bool random_cid(ngtcp2_cid& cid) {
  cid.datalen = CID_LENGTH;
  return gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, CID_LENGTH) == 0;
}

ngtcp2_path make_path(const SocketAddress& local, const SocketAddress& remote) {
  // ngtcp2_addr takes non-const pointers, so the const is cast away; the path carries no
  // user_data.
  return ngtcp2_path{{const_cast<sockaddr*>(local.get()), local.length},
                     {const_cast<sockaddr*>(remote.get()), remote.length},
                     nullptr};
}

TransportError creation_failure(int rv) {
  return TransportError{std::string("cannot create QUIC connection: ") + ngtcp2_strerror(rv)};
}

}  // namespace

// The steady clock's nanoseconds since its epoch. update_timer turns an ngtcp2 expiry back into a
// steady_timer time point on the same clock.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The key is the ID's raw bytes, so two IDs share a key only when their bytes and lengths match.
std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// A stream's events run on the io executor, like the connection's own.
StreamState::StreamState(std::int64_t stream_id, QuicConnection* owner)
    : id(stream_id), connection(owner), readable(io_executor()), writable(io_executor()) {}

// ---------------------------------------------------------------------------------------------
// Creation

QuicConnection::QuicConnection(UdpEndpoint& endpoint, const SocketAddress& remote, bool is_server)
    : endpoint_(&endpoint),
      remote_(remote),
      is_server_(is_server),
      handshake_event_(io_executor()),
      streams_event_(io_executor()),
      incoming_event_(io_executor()),
      closed_event_(io_executor()),
      timer_(io_executor()) {
  // The TLS session keeps the address of conn_ref_, so the connection must stay where it is; it
  // only ever lives on the heap behind a shared_ptr.
  conn_ref_ = crypto_conn_ref(this);
  // pending_close_ starts from ngtcp2's default close error and is overwritten only by a callback
  // that fails the connection.
  ngtcp2_connection_close_error_default(&pending_close_);
}

QuicConnection::~QuicConnection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  // Streams go after ngtcp2, which pointed into their send buffers.
  streams_.clear();
}

std::expected<std::shared_ptr<QuicConnection>, TransportError> QuicConnection::client(UdpEndpoint& endpoint,
                                                                                      const SocketAddress& remote,
                                                                                      const std::string& server_name,
                                                                                      const ClientOptions& options,
                                                                                      const Credentials& credentials) {
  // The constructor is private, so this uses new rather than make_shared; a failed init returns
  // its error and the shared_ptr frees the half-built connection.
  std::shared_ptr<QuicConnection> connection(new QuicConnection(endpoint, remote, false));
  if (auto ready = connection->init_client(server_name, options, credentials); !ready) {
    return std::unexpected(ready.error());
  }
  return connection;
}

std::expected<std::shared_ptr<QuicConnection>, TransportError> QuicConnection::server(
    UdpEndpoint& endpoint, const SocketAddress& remote, const ngtcp2_pkt_hd& initial,
    const std::optional<ngtcp2_cid>& retried_from, const ServerOptions& options, const Credentials& credentials) {
  std::shared_ptr<QuicConnection> connection(new QuicConnection(endpoint, remote, true));
  if (auto ready = connection->init_server(initial, retried_from, options, credentials); !ready) {
    return std::unexpected(ready.error());
  }
  return connection;
}

// Shared set-up for both sides: flow-control windows, idle and handshake timeouts, congestion
// control and payload size come from the options. The caller adjusts stream counts and IDs before
// creating the ngtcp2_conn.
QuicConnection::Setup QuicConnection::begin_setup(const TransportOptions& options, const std::string& alpn,
                                                  const Credentials& credentials) {
  alpn_ = alpn;
  // The send limit is never below BLOCK_SIZE, so a send_buffer of 0 still allows one block.
  send_limit_ = std::max<std::size_t>(options.send_buffer, BLOCK_SIZE);
  credentials_ = credentials;
  Setup setup{};
  ngtcp2_settings_default(&setup.settings);
  setup.settings.initial_ts = now();
  setup.settings.handshake_timeout = to_duration(options.handshake_timeout);
  setup.settings.cc_algo =
      options.congestion_control == CongestionControl::Bbr2 ? NGTCP2_CC_ALGO_BBR2 : NGTCP2_CC_ALGO_CUBIC;
  // Only for a loopback peer, and only when the option is set: packets take that fixed size, and
  // ngtcp2 does not shape it.
  if (options.loopback_udp_payload > 0 && remote_.is_loopback()) {
    setup.settings.max_tx_udp_payload_size = options.loopback_udp_payload;
    setup.settings.no_tx_udp_payload_size_shaping = 1;
  }
  ngtcp2_transport_params_default(&setup.params);
  setup.params.initial_max_stream_data_bidi_local = options.stream_window;
  setup.params.initial_max_stream_data_bidi_remote = options.stream_window;
  // Unidirectional streams get no credit in either form, so the peer can open none.
  setup.params.initial_max_stream_data_uni = 0;
  setup.params.initial_max_data = options.connection_window;
  setup.params.initial_max_streams_uni = 0;
  setup.params.max_idle_timeout = to_duration(options.idle_timeout);
  setup.callbacks = callback_table(is_server_);
  setup.path = make_path(endpoint_->local(), remote_);
  return setup;
}

std::expected<void, TransportError> QuicConnection::finish_setup(std::expected<TlsSession, TransportError> session,
                                                                 std::chrono::milliseconds keep_alive) {
  if (!session) return std::unexpected(session.error());
  tls_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  if (keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(keep_alive));
  // Room for a full GSO batch plus one more packet of the largest size ngtcp2 may send.
  tx_buffer_.resize(GsoBatch::MAX_BYTES + ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  // scid_'s key joins cids_, so terminate dissociates it along with the IDs added later.
  cids_.push_back(cid_key(scid_));
  return {};
}

std::expected<void, TransportError> QuicConnection::init_client(const std::string& server_name,
                                                                const ClientOptions& options,
                                                                const Credentials& credentials) {
  server_name_ = server_name;
  ngtcp2_cid dcid;
  if (!random_cid(dcid) || !random_cid(scid_)) {
    return std::unexpected(TransportError{"cannot generate connection IDs"});
  }
  Setup setup = begin_setup(options, options.alpn, credentials);
  setup.params.initial_max_streams_bidi = 0;  // the server opens no streams
  // The client always starts with QUIC version 1 and passes `this` as user_data for the
  // trampolines.
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid_, &setup.path, NGTCP2_PROTO_VER_V1, &setup.callbacks,
                                  &setup.settings, &setup.params, nullptr, this);
  if (rv != 0) return std::unexpected(creation_failure(rv));
  return finish_setup(client_tls_session(credentials, server_name, alpn_, &conn_ref_), options.keep_alive);
}

std::expected<void, TransportError> QuicConnection::init_server(const ngtcp2_pkt_hd& initial,
                                                                const std::optional<ngtcp2_cid>& retried_from,
                                                                const ServerOptions& options,
                                                                const Credentials& credentials) {
  if (!random_cid(scid_)) return std::unexpected(TransportError{"cannot generate connection IDs"});
  Setup setup = begin_setup(options, options.alpn, credentials);
  // The server lets the client open up to max_streams bidirectional streams; on_stream_close
  // renews the credit as streams close.
  setup.params.initial_max_streams_bidi = options.max_streams;
  // Example: a connection_window of 16 MiB with a first_connection_window of 1 MiB advertises 1
  // MiB and withholds 15 MiB for open_full_window. A first window of 0, or one not below the full
  // window, changes nothing.
  if (options.first_connection_window > 0 && options.first_connection_window < options.connection_window) {
    setup.params.initial_max_data = options.first_connection_window;
    withheld_window_ = options.connection_window - options.first_connection_window;
  }
  if (retried_from) {
    // The client proved its address with our Retry's token: tell it both IDs, as the
    // handshake's transcript requires, and let ngtcp2 skip its own amplification limit.
    setup.params.original_dcid = *retried_from;
    setup.params.retry_scid = initial.dcid;
    setup.params.retry_scid_present = 1;
    setup.settings.token = initial.token;
  } else {
    setup.params.original_dcid = initial.dcid;
  }
  // The reset token for scid_ is derived by the endpoint, as for every later ID in
  // on_new_connection_id.
  setup.params.stateless_reset_token_present = 1;
  if (!endpoint_->reset_token(scid_, setup.params.stateless_reset_token)) {
    return std::unexpected(TransportError{"cannot derive a stateless reset token"});
  }
  // The server replies to the client's source ID and keeps the version of the client's Initial.
  int rv = ngtcp2_conn_server_new(&conn_, &initial.scid, &scid_, &setup.path, initial.version, &setup.callbacks,
                                  &setup.settings, &setup.params, nullptr, this);
  if (rv != 0) return std::unexpected(creation_failure(rv));
  auto ready = finish_setup(server_tls_session(credentials, alpn_, &conn_ref_), options.keep_alive);
  // The client's first destination ID routes its packets until it uses one of ours.
  if (ready) cids_.push_back(cid_key(initial.dcid));
  return ready;
}

void QuicConnection::open_full_window() {
  // The withheld amount is taken and zeroed first, so a call that returns early still leaves
  // nothing for later calls.
  const std::uint64_t extra = std::exchange(withheld_window_, 0);
  if (extra == 0 || phase_ != Phase::Open || is_closed()) return;
  ngtcp2_conn_extend_max_offset(conn_, extra);
  // The larger window only reaches the peer with the next write.
  schedule_write();
}

// ---------------------------------------------------------------------------------------------
// Reading (failures are handled in quic_closing.cpp)

void QuicConnection::read_packet(const SocketAddress& remote, std::span<const std::uint8_t> packet) {
  // The close is repeated to remote_, the address the connection was created with, rather than the
  // address the datagram came from.
  if (phase_ == Phase::Closing) {
    // Answer anything the peer still sends with our CONNECTION_CLOSE.
    if (!close_packet_.empty()) endpoint_->send(remote_, close_packet_, close_packet_.size());
    return;
  }
  if (phase_ == Phase::Draining || phase_ == Phase::Ended) return;
  // The path uses the datagram's source address, so ngtcp2 sees a packet from a new address as
  // coming from that address.
  auto path = make_path(endpoint_->local(), remote);
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now());
  if (rv != 0) handle_read_error(rv);
}

// ---------------------------------------------------------------------------------------------
// Timer

void QuicConnection::update_timer() {
  // Ended connections keep no timer. Closing and draining wait only for close_deadline_; otherwise
  // ngtcp2's next expiry decides.
  if (phase_ == Phase::Ended) return;
  ngtcp2_tstamp expiry =
      (phase_ == Phase::Closing || phase_ == Phase::Draining) ? close_deadline_ : ngtcp2_conn_get_expiry(conn_);
  // A later expiry can wait: the armed timer fires early and re-arms.
  if (expiry >= armed_at_) return;
  armed_at_ = expiry;
  // The expiry is in now()'s nanoseconds of the steady clock, so it converts directly to a
  // steady_timer time point.
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  // The handler holds only a weak pointer, so a pending wait does not keep the connection alive.
  // Re-arming cancels the earlier wait, and its error code ends that handler; a handler whose
  // expiry is no longer armed_at_ also returns.
  timer_.async_wait([weak = weak_from_this(), expiry](const asio::error_code& ec) {
    if (ec) return;
    auto connection = weak.lock();
    if (!connection || connection->armed_at_ != expiry) return;
    // Clearing armed_at_ before on_timer lets the update_timer it calls arm any expiry, even a
    // later one.
    connection->armed_at_ = UINT64_MAX;
    connection->on_timer();
  });
}

void QuicConnection::on_timer() {
  ngtcp2_tstamp ts = now();
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    // The timer may fire for an earlier expiry than the close deadline; then it only re-arms.
    if (ts >= close_deadline_) {
      terminate();
    } else {
      update_timer();
    }
    return;
  }
  if (phase_ == Phase::Ended) return;
  // ngtcp2 handles its own timers (loss detection, idle, handshake). The write that follows sends
  // whatever that produced, and the re-arm picks up the next expiry.
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    handle_expiry_error(rv);
    return;
  }
  write();
  update_timer();
}

// ---------------------------------------------------------------------------------------------
// Handshake

asio::awaitable<std::expected<void, TransportError>> QuicConnection::handshake() {
  // `keep` holds an owner while the coroutine is suspended.
  auto keep = shared_from_this();
  // The loop re-checks the phase after each wake, since the event is also notified for reasons
  // that leave the handshake running.
  while (phase_ == Phase::Handshake)
    if (!co_await handshake_event_.wait()) co_return std::unexpected(TransportError{"operation cancelled"});
  // Any phase other than Open means the handshake ended in closing, draining or the end, so the
  // connection's error is returned.
  if (phase_ != Phase::Open) co_return std::unexpected(error().value_or(TransportError{"connection closed"}));
  co_return std::expected<void, TransportError>{};
}

}  // namespace kelvo::net::detail
