#include "core/net/quic_connection.h"

#include "core/net/runtime.h"
#include "core/net/udp_endpoint.h"

#include <asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kelvo::net::detail {
namespace {

// MAX_BATCH_BYTES bounds one sendmsg with segmentation offload (a UDP datagram's length limit).
constexpr std::size_t MAX_BATCH_BYTES = 65000;
// MAX_BATCH_PACKETS bounds the segments of one send.
constexpr std::size_t MAX_BATCH_PACKETS = 64;
// BATCHES_PER_WRITE bounds the work of one write() so received acknowledgements get their turn.
constexpr int BATCHES_PER_WRITE = 16;
// MAX_VECS is how many pieces of a stream's send buffer one packet may take.
constexpr std::size_t MAX_VECS = 16;

QuicConnection* self(void* user_data) { return static_cast<QuicConnection*>(user_data); }

// --- ngtcp2 callback trampolines: cast user_data, forward, never throw.

int handshake_completed(ngtcp2_conn*, void* user_data) { return self(user_data)->on_handshake_completed(); }

int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                     std::size_t length, void* user_data, void* stream_user_data) {
  return self(user_data)->on_recv_stream_data(flags, id, {data, length}, stream_user_data);
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t length,
                             void* user_data, void* stream_user_data) {
  return self(user_data)->on_acked_stream_data(offset, length, stream_user_data);
}

int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) { return self(user_data)->on_stream_open(id); }

int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data,
                 void* stream_user_data) {
  return self(user_data)->on_stream_close(id, flags, code, stream_user_data);
}

int stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* user_data,
                 void* stream_user_data) {
  return self(user_data)->on_stream_reset(code, stream_user_data);
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void* stream_user_data) {
  return self(user_data)->on_extend_max_stream_data(stream_user_data);
}

int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  return self(user_data)->on_extend_max_local_streams();
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                          void* user_data) {
  return self(user_data)->on_new_connection_id(cid, token, length);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return self(user_data)->on_remove_connection_id(cid);
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  return self(user_data)->on_stateless_reset();
}

void random_bytes(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_NONCE, destination, length);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* conn_ref) {
  return static_cast<QuicConnection*>(conn_ref->user_data)->conn();
}

ngtcp2_callbacks make_callbacks(bool is_server) {
  ngtcp2_callbacks callbacks{};
  if (is_server) {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.stream_open = stream_open;
  } else {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = handshake_completed;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = recv_stream_data;
  callbacks.acked_stream_data_offset = acked_stream_data_offset;
  callbacks.stream_close = stream_close;
  callbacks.recv_stateless_reset = recv_stateless_reset;
  callbacks.rand = random_bytes;
  callbacks.get_new_connection_id = get_new_connection_id;
  callbacks.remove_connection_id = remove_connection_id;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = stream_reset;
  callbacks.extend_max_stream_data = extend_max_stream_data;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return callbacks;
}

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

bool random_cid(ngtcp2_cid& cid) {
  cid.datalen = CID_LENGTH;
  return gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, CID_LENGTH) == 0;
}

ngtcp2_path make_path(const SocketAddress& local, const SocketAddress& remote) {
  return ngtcp2_path{{const_cast<sockaddr*>(local.get()), local.length},
                     {const_cast<sockaddr*>(remote.get()), remote.length},
                     nullptr};
}

StreamState* stream_of(void* stream_user_data) { return static_cast<StreamState*>(stream_user_data); }

}  // namespace

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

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
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  ngtcp2_connection_close_error_default(&pending_close_);
}

QuicConnection::~QuicConnection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  // Streams go after ngtcp2, which pointed into their send buffers.
  streams_.clear();
}

std::expected<std::shared_ptr<QuicConnection>, TransportError> QuicConnection::client(
    UdpEndpoint& endpoint, const SocketAddress& remote, const std::string& server_name, const ClientOptions& options,
    const Credentials& credentials) {
  std::shared_ptr<QuicConnection> connection(new QuicConnection(endpoint, remote, false));
  if (auto ready = connection->init_client(server_name, options, credentials); !ready) {
    return std::unexpected(ready.error());
  }
  return connection;
}

std::expected<std::shared_ptr<QuicConnection>, TransportError> QuicConnection::server(
    UdpEndpoint& endpoint, const SocketAddress& remote, const ngtcp2_pkt_hd& initial, const ServerOptions& options,
    const Credentials& credentials) {
  std::shared_ptr<QuicConnection> connection(new QuicConnection(endpoint, remote, true));
  if (auto ready = connection->init_server(initial, options, credentials); !ready) {
    return std::unexpected(ready.error());
  }
  return connection;
}

void QuicConnection::apply_transport(const TransportOptions& options, ngtcp2_settings& settings,
                                     ngtcp2_transport_params& params) const {
  settings.initial_ts = now();
  settings.handshake_timeout = to_duration(options.handshake_timeout);
  settings.cc_algo = options.congestion_control == CongestionControl::Bbr2 ? NGTCP2_CC_ALGO_BBR2
                                                                           : NGTCP2_CC_ALGO_CUBIC;
  if (options.loopback_udp_payload > 0 && remote_.is_loopback()) {
    settings.max_tx_udp_payload_size = options.loopback_udp_payload;
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  params.initial_max_stream_data_bidi_local = options.stream_window;
  params.initial_max_stream_data_bidi_remote = options.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = options.connection_window;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_duration(options.idle_timeout);
}

std::expected<void, TransportError> QuicConnection::init_client(const std::string& server_name,
                                                                const ClientOptions& options,
                                                                const Credentials& credentials) {
  server_name_ = server_name;
  alpn_ = options.alpn;
  send_limit_ = std::max<std::size_t>(options.send_buffer, BLOCK_SIZE);
  credentials_ = credentials;
  ngtcp2_cid dcid;
  if (!random_cid(dcid) || !random_cid(scid_)) {
    return std::unexpected(TransportError{"cannot generate connection IDs"});
  }
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  apply_transport(options, settings, params);
  params.initial_max_streams_bidi = 0;  // the server opens no streams

  auto callbacks = make_callbacks(false);
  auto path = make_path(endpoint_->local(), remote_);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid_, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return std::unexpected(TransportError{std::string("cannot create QUIC connection: ") + ngtcp2_strerror(rv)});

  auto session = client_tls_session(credentials, server_name, alpn_, &conn_ref_);
  if (!session) return std::unexpected(session.error());
  tls_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  if (options.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(options.keep_alive));
  tx_buffer_.resize(MAX_BATCH_BYTES + ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  cids_.push_back(cid_key(scid_));
  return {};
}

std::expected<void, TransportError> QuicConnection::init_server(const ngtcp2_pkt_hd& initial,
                                                                const ServerOptions& options,
                                                                const Credentials& credentials) {
  alpn_ = options.alpn;
  send_limit_ = std::max<std::size_t>(options.send_buffer, BLOCK_SIZE);
  credentials_ = credentials;
  if (!random_cid(scid_)) return std::unexpected(TransportError{"cannot generate connection IDs"});
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  apply_transport(options, settings, params);
  params.initial_max_streams_bidi = options.max_streams;
  params.original_dcid = initial.dcid;
  params.stateless_reset_token_present = 1;
  if (!endpoint_->reset_token(scid_, params.stateless_reset_token)) {
    return std::unexpected(TransportError{"cannot derive a stateless reset token"});
  }

  auto callbacks = make_callbacks(true);
  auto path = make_path(endpoint_->local(), remote_);
  int rv = ngtcp2_conn_server_new(&conn_, &initial.scid, &scid_, &path, initial.version, &callbacks, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return std::unexpected(TransportError{std::string("cannot create QUIC connection: ") + ngtcp2_strerror(rv)});

  auto session = server_tls_session(credentials, alpn_, &conn_ref_);
  if (!session) return std::unexpected(session.error());
  tls_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  if (options.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(options.keep_alive));
  tx_buffer_.resize(MAX_BATCH_BYTES + ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  cids_.push_back(cid_key(scid_));
  cids_.push_back(cid_key(initial.dcid));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading

void QuicConnection::read_packet(const SocketAddress& remote, std::span<const std::uint8_t> packet) {
  if (phase_ == Phase::Closing) {
    // Answer anything the peer still sends with our CONNECTION_CLOSE.
    if (!close_packet_.empty()) endpoint_->send(remote_, close_packet_, close_packet_.size());
    return;
  }
  if (phase_ == Phase::Draining || phase_ == Phase::Ended) return;
  auto path = make_path(endpoint_->local(), remote);
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now());
  if (rv != 0) handle_read_error(rv);
}

void QuicConnection::handle_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining(pending_failure_.value_or(peer_close_text()));
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
      end("connection dropped");
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      end("server does not support QUIC version 1");
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                   0);
      enter_closing(error, pending_failure_.value_or(handshake_failure_text()));
      return;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (pending_failure_) {
        enter_closing(pending_close_, *pending_failure_);
        return;
      }
      [[fallthrough]];
    default:
      fail(rv, std::string("protocol error: ") + ngtcp2_strerror(rv));
  }
}

std::string QuicConnection::handshake_failure_text() const {
  if (!is_server_) {
    unsigned status = gnutls_session_get_verify_cert_status(tls_.get());
    if (status != 0) return verification_failure_text(status, server_name_);
  }
  std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert == NO_APPLICATION_PROTOCOL) {
    return is_server_ ? "client did not offer the application protocol " + alpn_
                      : "server does not offer the application protocol " + alpn_;
  }
  return "TLS handshake failed: " + alert_text(alert);
}

std::string QuicConnection::peer_close_text() const {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  std::string suffix = reason.empty() ? "" : " (" + reason + ")";
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      if (error.error_code == 0) return "connection closed by peer" + suffix;
      return "connection closed by peer: error " + std::to_string(error.error_code) + suffix;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if (error.error_code == NGTCP2_NO_ERROR) return "connection closed by peer" + suffix;
      if (error.error_code == NGTCP2_CONNECTION_REFUSED) return "connection refused by peer" + suffix;
      if (error.error_code >= NGTCP2_CRYPTO_ERROR && error.error_code < NGTCP2_CRYPTO_ERROR + 0x100) {
        auto alert = static_cast<std::uint8_t>(error.error_code - NGTCP2_CRYPTO_ERROR);
        if (alert == NO_APPLICATION_PROTOCOL) {
          std::string protocol = alpn_.empty() ? "" : " " + alpn_;
          return (is_server_ ? "client" : "server") + std::string(" refused the application protocol") + protocol;
        }
        return "TLS handshake refused by peer: " + alert_text(alert);
      }
      return "connection closed by peer: transport error " + std::to_string(error.error_code) + suffix;
    default:
      return "connection closed by peer" + suffix;
  }
}

// ---------------------------------------------------------------------------------------------
// Callbacks

int QuicConnection::on_handshake_completed() {
  // GnuTLS lets a handshake through without any agreed protocol; only ours will do.
  if (!alpn_.empty() && selected_alpn(tls_.get()) != alpn_) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&pending_close_, NO_APPLICATION_PROTOCOL, nullptr,
                                                                 0);
    pending_failure_ = is_server_ ? "client did not offer the application protocol " + alpn_
                                  : "server does not offer the application protocol " + alpn_;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  phase_ = Phase::Open;
  handshake_event_.notify();
  if (is_server_) endpoint_->connection_accepted(shared_from_this());
  return 0;
}

int QuicConnection::on_recv_stream_data(std::uint32_t flags, std::int64_t, std::span<const std::uint8_t> data,
                                        void* stream_user_data) {
  StreamState* stream = stream_of(stream_user_data);
  if (stream == nullptr) return 0;
  if (stream->read_stopped || stream->reset_code) {
    ngtcp2_conn_extend_max_offset(conn_, data.size());
  } else {
    stream->received.append(data);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
  stream->readable.notify();
  return 0;
}

int QuicConnection::on_acked_stream_data(std::uint64_t offset, std::uint64_t length, void* stream_user_data) {
  StreamState* stream = stream_of(stream_user_data);
  if (stream == nullptr) return 0;
  stream->outgoing.ack(offset, length);
  stream->writable.notify();
  return 0;
}

int QuicConnection::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto stream = std::make_shared<StreamState>(id, this);
  ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
  streams_.emplace(id, stream);
  incoming_.push_back(stream);
  incoming_event_.notify();
  return 0;
}

int QuicConnection::on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code,
                                    void* stream_user_data) {
  if (StreamState* stream = stream_of(stream_user_data); stream != nullptr) {
    // ngtcp2 0.12 reports a peer's STOP_SENDING only here, as the stream's first error code.
    if (!stream->write_reset && !(stream->fin_requested && stream->fin_sent)) stream->peer_stopped = true;
    if (stream->peer_stopped && !stream->stop_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      stream->stop_code = code;
    }
    stream->open_in_quic = false;
    stream->outgoing.release();
    stream->readable.notify();
    stream->writable.notify();
  }
  streams_.erase(id);
  if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int QuicConnection::on_stream_reset(std::uint64_t code, void* stream_user_data) {
  StreamState* stream = stream_of(stream_user_data);
  if (stream == nullptr) return 0;
  stream->reset_code = code;
  ngtcp2_conn_extend_max_offset(conn_, stream->received.clear());
  stream->readable.notify();
  return 0;
}

int QuicConnection::on_extend_max_stream_data(void* stream_user_data) {
  StreamState* stream = stream_of(stream_user_data);
  if (stream == nullptr) return 0;
  stream->flow_blocked = false;
  queue_stream(*stream);
  return 0;
}

int QuicConnection::on_extend_max_local_streams() {
  streams_event_.notify();
  return 0;
}

int QuicConnection::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  cid->datalen = length;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0 || !endpoint_->reset_token(*cid, token)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cids_.push_back(cid_key(*cid));
  endpoint_->associate(cids_.back(), this);
  return 0;
}

int QuicConnection::on_remove_connection_id(const ngtcp2_cid* cid) {
  auto key = cid_key(*cid);
  std::erase(cids_, key);
  endpoint_->dissociate(key);
  return 0;
}

int QuicConnection::on_stateless_reset() {
  pending_failure_ = "connection reset by peer";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Writing

void QuicConnection::schedule_write() {
  if (write_scheduled_ || phase_ == Phase::Ended) return;
  write_scheduled_ = true;
  asio::post(timer_.get_executor(), [weak = weak_from_this()] {
    if (auto connection = weak.lock()) {
      connection->write_scheduled_ = false;
      connection->write();
    }
  });
}

void QuicConnection::write() {
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  if (!pending_.empty() && !flush_pending()) return;
  if (!write_packets(now())) return;
  update_timer();
}

void QuicConnection::queue_stream(StreamState& stream) {
  if (!stream.queued && stream.has_data_to_send() && !stream.flow_blocked && stream.open_in_quic) {
    if (auto it = streams_.find(stream.id); it != streams_.end()) {
      stream.queued = true;
      send_queue_.push_back(it->second);
    }
  }
  schedule_write();
}

StreamState* QuicConnection::next_stream_to_send(bool connection_blocked) {
  for (std::size_t i = 0; i < send_queue_.size(); ++i) {
    StreamState& stream = *send_queue_.front();
    if (!stream.has_data_to_send() || stream.flow_blocked || !stream.open_in_quic) {
      stream.queued = false;
      send_queue_.pop_front();
      --i;
      continue;
    }
    // Without connection credit only a bare FIN can go.
    if (!connection_blocked || stream.outgoing.unsent() == 0) return &stream;
    send_queue_.push_back(send_queue_.front());
    send_queue_.pop_front();
  }
  return nullptr;
}

bool QuicConnection::write_packets(ngtcp2_tstamp ts) {
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t max_packets = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_payload);
  max_packets = std::min({max_packets, MAX_BATCH_PACKETS, std::max<std::size_t>(1, MAX_BATCH_BYTES / max_payload)});

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::array<ngtcp2_vec, MAX_VECS> vecs;

  std::size_t used = 0;      // bytes of the current batch in tx_buffer_
  std::size_t packets = 0;   // packets in the current batch
  std::size_t segment = 0;   // size of the batch's packets (all but the last)
  int batches = 0;

  for (;;) {
    bool connection_blocked = ngtcp2_conn_get_max_data_left(conn_) == 0;
    StreamState* stream = next_stream_to_send(connection_blocked);
    std::int64_t stream_id = -1;
    std::size_t vec_count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::uint64_t offered = 0;
    if (stream != nullptr) {
      stream_id = stream->id;
      vec_count = stream->outgoing.gather(vecs.data(), vecs.size());
      for (std::size_t i = 0; i < vec_count; ++i) offered += vecs[i].len;
      if (stream->fin_requested && offered == stream->outgoing.unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }

    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, tx_buffer_.data() + used, max_payload,
                                               &accepted, flags, stream_id, vecs.data(), vec_count, ts);
    if (stream != nullptr && accepted >= 0) {
      stream->outgoing.mark_sent(static_cast<std::uint64_t>(accepted));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(accepted) == offered) {
        stream->fin_sent = true;
      }
      // Round robin: the next packet starts with the next stream.
      if (!send_queue_.empty() && send_queue_.front().get() == stream) {
        send_queue_.push_back(send_queue_.front());
        send_queue_.pop_front();
      }
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (ngtcp2_conn_get_max_stream_data_left(conn_, stream_id) == 0) stream->flow_blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // Not reset here, so the peer sent STOP_SENDING (and ngtcp2 reset the stream for it).
          if (!stream->write_reset) stream->peer_stopped = true;
          stream->writable.notify();
          continue;
        default:
          fail(static_cast<int>(n), std::string("protocol error: ") + ngtcp2_strerror(static_cast<int>(n)));
          return false;
      }
    }
    if (n == 0) {
      if (used > 0 && !flush_batch(used, segment)) return false;
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      return true;
    }
    if (ps.path.remote.addrlen != remote_.length || std::memcmp(ps.path.remote.addr, remote_.get(), remote_.length) != 0) {
      remote_ = SocketAddress::from(ps.path.remote.addr, ps.path.remote.addrlen);  // the peer moved
    }
    std::size_t size = static_cast<std::size_t>(n);
    if (packets > 0 && (size > segment || (segment > path_max_payload && size != segment))) {
      // This packet cannot join the batch: send the batch, keep the packet as the next one.
      if (!flush_batch(used, segment)) return false;
      std::memmove(tx_buffer_.data(), tx_buffer_.data() + used, size);
      used = 0;
      packets = 0;
    }
    if (packets == 0) segment = size;
    used += size;
    ++packets;
    if (packets == max_packets || size < segment) {
      if (!flush_batch(used, segment)) return false;
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      used = 0;
      packets = 0;
      if (++batches == BATCHES_PER_WRITE) {
        schedule_write();
        return true;
      }
    }
  }
}

bool QuicConnection::flush_batch(std::size_t length, std::size_t segment) {
  std::span<const std::uint8_t> data(tx_buffer_.data(), length);
  auto result = endpoint_->send(remote_, data, segment);
  switch (result.status) {
    case SendStatus::Sent:
      return true;
    case SendStatus::WouldBlock:
      pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(result.sent), data.end());
      pending_segment_ = segment;
      pending_remote_ = remote_;
      endpoint_->wait_writable(shared_from_this());
      return false;
    case SendStatus::Failed:
      // Datagrams are allowed to get lost; QUIC recovers. The socket stays usable.
      return true;
  }
  return true;
}

bool QuicConnection::flush_pending() {
  auto result = endpoint_->send(pending_remote_, pending_, pending_segment_);
  if (result.status == SendStatus::WouldBlock) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(result.sent));
    endpoint_->wait_writable(shared_from_this());
    return false;
  }
  pending_.clear();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Timer

void QuicConnection::update_timer() {
  if (phase_ == Phase::Ended) return;
  ngtcp2_tstamp expiry = (phase_ == Phase::Closing || phase_ == Phase::Draining) ? close_deadline_
                                                                                   : ngtcp2_conn_get_expiry(conn_);
  // A later expiry can wait: the armed timer fires early and re-arms.
  if (expiry >= armed_at_) return;
  armed_at_ = expiry;
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this(), expiry](const asio::error_code& ec) {
    if (ec) return;
    auto connection = weak.lock();
    if (!connection || connection->armed_at_ != expiry) return;
    connection->armed_at_ = UINT64_MAX;
    connection->on_timer();
  });
}

void QuicConnection::on_timer() {
  ngtcp2_tstamp ts = now();
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (ts >= close_deadline_) {
      terminate();
    } else {
      update_timer();
    }
    return;
  }
  if (phase_ == Phase::Ended) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    handle_expiry_error(rv);
    return;
  }
  write();
  update_timer();
}

void QuicConnection::handle_expiry_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
      end("idle timeout");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end("handshake timed out");
      return;
    default:
      fail(rv, std::string("protocol error: ") + ngtcp2_strerror(rv));
  }
}

ngtcp2_tstamp QuicConnection::close_deadline() const { return now() + 3 * ngtcp2_conn_get_pto(conn_); }

// ---------------------------------------------------------------------------------------------
// Ending

void QuicConnection::fail(int liberr, const std::string& text) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  enter_closing(error, text);
}

void QuicConnection::close(std::uint64_t code) {
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
  enter_closing(error, "connection closed");
}

void QuicConnection::enter_closing(const ngtcp2_connection_close_error& error, const std::string& text) {
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  set_error(text);
  close_packet_.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, close_packet_.data(),
                                                      close_packet_.size(), &error, now());
  close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!close_packet_.empty() && endpoint_ != nullptr) endpoint_->send(remote_, close_packet_, close_packet_.size());
  phase_ = Phase::Closing;
  close_deadline_ = close_deadline();
  armed_at_ = UINT64_MAX;
  update_timer();
  wake_everyone();
}

void QuicConnection::enter_draining(const std::string& text) {
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  set_error(text);
  phase_ = Phase::Draining;
  close_deadline_ = close_deadline();
  armed_at_ = UINT64_MAX;
  update_timer();
  wake_everyone();
}

void QuicConnection::end(const std::string& text) {
  set_error(text);
  terminate();
}

void QuicConnection::terminate() {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  set_error("connection closed");
  timer_.cancel();
  wake_everyone();
  if (endpoint_ != nullptr) {
    for (const auto& key : cids_) endpoint_->dissociate(key);
    endpoint_->remove(this);  // may drop the last owner: touch nothing after this
  }
}

void QuicConnection::detach(const std::string& reason) {
  set_error(reason);
  if (phase_ == Phase::Handshake || phase_ == Phase::Open) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
    enter_closing(error, reason);
  }
  phase_ = Phase::Ended;
  timer_.cancel();
  endpoint_ = nullptr;
  wake_everyone();
}

void QuicConnection::set_error(const std::string& text) {
  std::lock_guard lock(error_mutex_);
  if (!error_) error_ = TransportError{text};
  closed_ = true;
}

std::optional<TransportError> QuicConnection::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void QuicConnection::wake_everyone() {
  handshake_event_.notify();
  streams_event_.notify();
  incoming_event_.notify();
  closed_event_.notify();
  for (auto& [id, stream] : streams_) {
    stream->readable.notify();
    stream->writable.notify();
  }
}

// ---------------------------------------------------------------------------------------------
// Connection operations

asio::awaitable<std::expected<void, TransportError>> QuicConnection::handshake() {
  auto keep = shared_from_this();
  while (phase_ == Phase::Handshake)
    if (!co_await handshake_event_.wait()) co_return std::unexpected(TransportError{"operation cancelled"});
  if (phase_ != Phase::Open) co_return std::unexpected(error().value_or(TransportError{"connection closed"}));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, TransportError>> QuicConnection::open_stream() {
  auto keep = shared_from_this();
  for (;;) {
    if (is_closed()) co_return std::unexpected(error().value_or(TransportError{"connection closed"}));
    if (phase_ == Phase::Open) {
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto stream = std::make_shared<StreamState>(id, this);
        ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
        streams_.emplace(id, stream);
        co_return stream;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return std::unexpected(TransportError{std::string("cannot open stream: ") + ngtcp2_strerror(rv)});
      }
    }
    // Two statements, not one conditional: g++ 12 destroys a temporary awaitable chosen by ?:
    // inside co_await twice.
    bool woken;
    if (phase_ == Phase::Handshake)
      woken = co_await handshake_event_.wait();
    else
      woken = co_await streams_event_.wait();
    if (!woken) co_return std::unexpected(TransportError{"operation cancelled"});
  }
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, TransportError>> QuicConnection::accept_stream() {
  auto keep = shared_from_this();
  for (;;) {
    if (!incoming_.empty()) {
      auto stream = std::move(incoming_.front());
      incoming_.pop_front();
      co_return stream;
    }
    if (is_closed()) co_return std::unexpected(error().value_or(TransportError{"connection closed"}));
    if (!co_await incoming_event_.wait()) co_return std::unexpected(TransportError{"operation cancelled"});
  }
}

asio::awaitable<TransportError> QuicConnection::wait_closed() {
  auto keep = shared_from_this();
  while (!is_closed())
    if (!co_await closed_event_.wait()) co_return TransportError{"operation cancelled"};
  co_return error().value_or(TransportError{"connection closed"});
}

// ---------------------------------------------------------------------------------------------
// Stream operations

namespace {
std::optional<StreamError> send_failure(const StreamState& stream, bool connection_closed) {
  if (stream.peer_stopped) return StreamError{StreamError::Kind::StoppedByPeer, stream.stop_code.value_or(0)};
  if (stream.fin_requested || stream.write_reset) return StreamError{StreamError::Kind::Closed, 0};
  if (connection_closed) return StreamError{StreamError::Kind::ConnectionLost, 0};
  return std::nullopt;
}
}  // namespace

asio::awaitable<std::expected<void, StreamError>> QuicConnection::write_all(StreamState& stream,
                                                                            std::span<const std::uint8_t> data) {
  auto keep = shared_from_this();
  while (!data.empty()) {
    if (stream.peer_stopped && !stream.stop_code) co_await wait_for_stop_code(stream);
    if (auto failure = send_failure(stream, is_closed())) co_return std::unexpected(*failure);
    std::uint64_t held = stream.outgoing.unacked();
    if (held >= send_limit_) {
      if (!co_await stream.writable.wait()) co_return std::unexpected(StreamError{StreamError::Kind::Cancelled, 0});
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), send_limit_ - held));
    stream.outgoing.append(data.first(n));
    data = data.subspan(n);
    queue_stream(stream);
  }
  co_return std::expected<void, StreamError>{};
}

asio::awaitable<void> QuicConnection::wait_for_stop_code(StreamState& stream) {
  // The code arrives when the stream closes, normally one round trip after the peer's answer;
  // a peer that keeps its own side open leaves it unknown (reported as 0).
  asio::steady_timer deadline(timer_.get_executor(), std::chrono::seconds(1));
  bool expired = false;
  deadline.async_wait([weak = stream.weak_from_this(), &expired](const asio::error_code& ec) {
    if (ec) return;
    if (auto alive = weak.lock()) {
      expired = true;
      alive->writable.notify();
    }
  });
  while (!stream.stop_code && stream.open_in_quic && !is_closed() && !expired)
    if (!co_await stream.writable.wait()) break;
  deadline.cancel();
}

std::expected<void, StreamError> QuicConnection::finish(StreamState& stream) {
  if (auto failure = send_failure(stream, is_closed())) return std::unexpected(*failure);
  stream.fin_requested = true;
  queue_stream(stream);
  return {};
}

asio::awaitable<std::expected<std::size_t, StreamError>> QuicConnection::read_some(StreamState& stream,
                                                                                   std::span<std::uint8_t> buffer) {
  auto keep = shared_from_this();
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    if (stream.reset_code) co_return std::unexpected(StreamError{StreamError::Kind::ResetByPeer, *stream.reset_code});
    if (stream.read_stopped) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0});
    if (stream.received.size() > 0) {
      std::size_t n = stream.received.read(buffer);
      return_credit(stream, n);
      co_return n;
    }
    if (stream.fin_received) co_return std::size_t{0};
    if (is_closed()) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0});
    if (!co_await stream.readable.wait()) co_return std::unexpected(StreamError{StreamError::Kind::Cancelled, 0});
  }
}

void QuicConnection::return_credit(StreamState& stream, std::uint64_t consumed) {
  if (consumed == 0 || phase_ == Phase::Ended || conn_ == nullptr || is_closed()) return;
  if (stream.open_in_quic) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, consumed);
  ngtcp2_conn_extend_max_offset(conn_, consumed);
  schedule_write();
}

void QuicConnection::reset(StreamState& stream, std::uint64_t code) {
  if (stream.write_reset) return;
  stream.write_reset = true;
  if (stream.open_in_quic && !is_closed()) {
    ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
    schedule_write();
  }
  stream.writable.notify();
}

void QuicConnection::stop_sending(StreamState& stream, std::uint64_t code) {
  if (stream.read_stopped) return;
  stream.read_stopped = true;
  std::size_t dropped = stream.received.clear();
  if (!is_closed() && conn_ != nullptr) {
    ngtcp2_conn_extend_max_offset(conn_, dropped);
    if (stream.open_in_quic && !stream.fin_received && !stream.reset_code) {
      ngtcp2_conn_shutdown_stream_read(conn_, stream.id, code);
    }
    schedule_write();
  }
  stream.readable.notify();
}

void QuicConnection::release(StreamState& stream) {
  if (!stream.fin_requested) reset(stream, 0);
  stop_sending(stream, 0);
}

}  // namespace kelvo::net::detail
