// The ngtcp2 callbacks of a QuicConnection: trampolines that cast user_data and forward to a
// member, and the members, which run inside ngtcp2_conn_read_pkt (or a write) and so only record
// state and wake waiters. A member that fails the connection returns NGTCP2_ERR_CALLBACK_FAILURE,
// having left the reason in pending_failure_ for handle_read_error.
#include "core/net/quic_connection.h"

#include <cstring>

#include "core/net/udp_endpoint.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <vector>

namespace kelvo::net::detail {
namespace {

// user_data is the `this` that init_client and init_server pass as the last argument of
// ngtcp2_conn_client_new and ngtcp2_conn_server_new, so every trampoline below reaches the
// connection that owns the ngtcp2_conn.
QuicConnection* self(void* user_data) { return static_cast<QuicConnection*>(user_data); }

// --- ngtcp2 callback trampolines: cast user_data, forward, never throw.

int handshake_completed(ngtcp2_conn*, void* user_data) { return self(user_data)->on_handshake_completed(); }

// The stream offset is dropped: the member appends each piece after the previous one, so it relies
// on ngtcp2 delivering a stream's data in order.
int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                     std::size_t length, void* user_data, void* stream_user_data) {
  return self(user_data)->on_recv_stream_data(flags, id, {data, length}, stream_user_data);
}

// Only the acknowledged range and the StreamState matter here; the stream ID is dropped because
// the state carries its own send buffer.
int acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t length, void* user_data,
                             void* stream_user_data) {
  return self(user_data)->on_acked_stream_data(offset, length, stream_user_data);
}

int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) { return self(user_data)->on_stream_open(id); }

// Arguments are reordered to (id, flags, code): the member needs the ID to erase the stream and
// the flags to know whether `code` is meaningful.
int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data,
                 void* stream_user_data) {
  return self(user_data)->on_stream_close(id, flags, code, stream_user_data);
}

// The final size and the stream ID are dropped; only the peer's application error code is
// recorded.
int stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* user_data,
                 void* stream_user_data) {
  return self(user_data)->on_stream_reset(code, stream_user_data);
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void* stream_user_data) {
  return self(user_data)->on_extend_max_stream_data(stream_user_data);
}

// Registered only on the client side (see callback_table), where this side opens the streams.
int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  return self(user_data)->on_extend_max_local_streams();
}

// The member fills `cid` and the stateless reset `token` in place; `length` is the ID length
// ngtcp2 asks for.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user_data) {
  return self(user_data)->on_new_connection_id(cid, token, length);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return self(user_data)->on_remove_connection_id(cid);
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  return self(user_data)->on_stateless_reset();
}

// The rand callback has no return value, so gnutls_rnd's status is discarded.
void random_bytes(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_NONCE, destination, length);
}

// ngtcp2's TLS glue reaches the ngtcp2_conn through the conn_ref that crypto_conn_ref built, whose
// user_data is the QuicConnection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* conn_ref) {
  return static_cast<QuicConnection*>(conn_ref->user_data)->conn();
}

// stream_user_data is the raw StreamState pointer installed by ngtcp2_conn_set_stream_user_data;
// it is null for streams that never got one, such as the unidirectional streams on_stream_open
// skips.
StreamState* stream_of(void* stream_user_data) { return static_cast<StreamState*>(stream_user_data); }

}  // namespace

// The server side gets recv_client_initial and stream_open, because the peer opens the streams;
// the client side gets client_initial, recv_retry and the local stream credit callback. The crypto
// callbacks are ngtcp2's GnuTLS glue; the rest forward to members.
ngtcp2_callbacks callback_table(bool is_server) {
  // Value-initialised, so every callback not set below stays null.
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

ngtcp2_crypto_conn_ref crypto_conn_ref(QuicConnection* connection) {
  ngtcp2_crypto_conn_ref ref{};
  ref.get_conn = get_conn;
  ref.user_data = connection;
  return ref;
}

// ---------------------------------------------------------------------------------------------
// The members the trampolines forward to

int QuicConnection::on_handshake_completed() {
  // GnuTLS lets a handshake through without any agreed protocol; only ours will do.
  if (!alpn_.empty() && selected_alpn(tls_.get()) != alpn_) {
    // The alert goes into pending_close_ for later: handle_read_error sends it through
    // enter_closing once ngtcp2_conn_read_pkt returns the callback failure.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&pending_close_, NO_APPLICATION_PROTOCOL, nullptr, 0);
    pending_failure_ = unoffered_protocol_text();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The phase changes before the notify so that the handshake() loop, when it wakes, sees Open and
  // stops waiting.
  phase_ = Phase::Open;
  handshake_event_.notify();
  // Only a server connection is announced to the endpoint, and only after a successful handshake;
  // shared_from_this works because client() and server() always create the connection inside a
  // shared_ptr.
  if (is_server_) endpoint_->connection_accepted(shared_from_this());
  return 0;
}

int QuicConnection::on_recv_stream_data(std::uint32_t flags, std::int64_t, std::span<const std::uint8_t> data,
                                        void* stream_user_data) {
  StreamState* stream = stream_of(stream_user_data);
  // Data on a stream without a StreamState is ignored.
  if (stream == nullptr) return 0;
  if (stream->read_stopped || stream->reset_code) {
    // Bytes nobody will read are dropped, but their size is credited back to the connection window
    // at once, so a stopped or reset stream does not use up the whole connection's credit.
    ngtcp2_conn_extend_max_offset(conn_, data.size());
  } else {
    // ngtcp2 hands stream data over in order, so with nothing buffered ahead it may land directly.
    if (!data.empty() && stream->received.size() == 0 && stream->landed < stream->landing.size()) {
      // Example: a 100-byte landing buffer with 30 bytes landed and 120 arriving gives n = 70; the
      // buffer fills and the other 50 bytes go to `received`.
      const std::size_t n = std::min(data.size(), stream->landing.size() - stream->landed);
      std::memcpy(stream->landing.data() + stream->landed, data.data(), n);
      stream->landed += n;
      data = data.subspan(n);
    }
    stream->received.append(data);
  }
  // The FIN is recorded even in the discarding branch, so a reader still learns that the stream
  // ended.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
  stream->readable.notify();
  return 0;
}

// Acknowledged bytes leave the send buffer, and writers waiting for room (wait_for_room) are woken
// to check again.
int QuicConnection::on_acked_stream_data(std::uint64_t offset, std::uint64_t length, void* stream_user_data) {
  StreamState* stream = stream_of(stream_user_data);
  if (stream == nullptr) return 0;
  stream->outgoing.ack(offset, length);
  stream->writable.notify();
  return 0;
}

// Only called on the server side. A unidirectional stream gets no StreamState. A bidirectional one
// is owned by streams_ and the incoming_ queue, while ngtcp2 holds only the raw pointer.
int QuicConnection::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto stream = std::make_shared<StreamState>(id, this);
  ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
  streams_.emplace(id, stream);
  incoming_.push_back(stream);
  incoming_event_.notify();
  return 0;
}

int QuicConnection::on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code, void* stream_user_data) {
  if (StreamState* stream = stream_of(stream_user_data); stream != nullptr) {
    // ngtcp2 0.12 reports a peer's STOP_SENDING only here, as the stream's first error code.
    if (!stream->write_reset && !(stream->fin_requested && stream->fin_sent)) stream->peer_stopped = true;
    // Only the first code is kept, and only when ngtcp2 says the code is an application error
    // code.
    if (stream->peer_stopped && !stream->stop_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      stream->stop_code = code;
    }
    // The send buffer is released and both waiters are woken, so pending reads and writes see that
    // ngtcp2 no longer holds the stream.
    stream->open_in_quic = false;
    stream->outgoing.release();
    stream->readable.notify();
    stream->writable.notify();
  }
  // Erasing drops the connection's share only; the StreamState lives on while its Stream handle
  // holds it.
  streams_.erase(id);
  // Each peer-opened stream that closes gives the peer one more stream of credit, so it may keep
  // up to max_streams open at a time.
  if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

// received.clear() returns the number of dropped bytes; they will never be read, so that much is
// credited back to the connection window.
int QuicConnection::on_stream_reset(std::uint64_t code, void* stream_user_data) {
  StreamState* stream = stream_of(stream_user_data);
  if (stream == nullptr) return 0;
  stream->reset_code = code;
  ngtcp2_conn_extend_max_offset(conn_, stream->received.clear());
  stream->readable.notify();
  return 0;
}

// The peer raised this stream's credit, so it leaves the blocked state and goes back into the send
// queue.
int QuicConnection::on_extend_max_stream_data(void* stream_user_data) {
  StreamState* stream = stream_of(stream_user_data);
  if (stream == nullptr) return 0;
  stream->flow_blocked = false;
  queue_stream(*stream);
  return 0;
}

// Client side: the peer allowed more bidirectional streams, so open_stream waiters retry.
int QuicConnection::on_extend_max_local_streams() {
  streams_event_.notify();
  return 0;
}

// The new ID is random, with the length ngtcp2 asks for, and its reset token is derived by the
// endpoint. Its routing key is registered so the endpoint delivers packets addressed to it here,
// and terminate dissociates it with the others.
int QuicConnection::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  cid->datalen = length;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0 || !endpoint_->reset_token(*cid, token)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cids_.push_back(cid_key(*cid));
  endpoint_->associate(cids_.back(), this);
  return 0;
}

// The key leaves both cids_ and the endpoint's routing, so packets to a retired ID no longer reach
// this connection.
int QuicConnection::on_remove_connection_id(const ngtcp2_cid* cid) {
  auto key = cid_key(*cid);
  std::erase(cids_, key);
  endpoint_->dissociate(key);
  return 0;
}

// Only the text is recorded; handle_read_error's draining case prefers pending_failure_ over the
// peer's close text.
int QuicConnection::on_stateless_reset() {
  pending_failure_ = "connection reset by peer";
  return 0;
}

}  // namespace kelvo::net::detail
