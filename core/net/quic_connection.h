// QuicConnection: the engine of one QUIC connection on ngtcp2, client or server side.
//
// It owns the ngtcp2_conn and the TLS session, turns received datagrams into stream data and
// stream data into batched datagrams, keeps one timer re-armed from ngtcp2's expiry, and holds
// the per-stream state the public Connection and Stream handles work on. Everything runs on the
// io thread. ngtcp2 callbacks are trampolines into members that only record state and wake
// waiters (waking is deferred through the io_context): no application code and no ngtcp2 call
// that is forbidden there runs inside ngtcp2_conn_read_pkt.
//
// Internal to the transport: use Connection, Stream, ClientEndpoint and Listener.
//
// One class, one file per job:
//   quic_connection.cpp  creation (client and server share one set-up), datagrams in, the timer
//   quic_callbacks.cpp   the ngtcp2 callback trampolines and the members they forward to
//   quic_sending.cpp     the send queue, packets and their batching (gso_batch.h)
//   quic_closing.cpp     closing, draining, the end, and the texts that say why
//   quic_streams.cpp     opening, accepting, reading, writing and resetting streams
//
// Every failure is a finished text, the TransportError or StreamError of the public handles.
#pragma once

#include "core/net/event.h"
#include "core/net/options.h"
#include "core/net/stream.h"
#include "core/net/stream_buffers.h"
#include "core/net/tls_session.h"
#include "core/net/udp_socket.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo::net::detail {

class UdpEndpoint;
class QuicConnection;

// StreamState is everything known about one stream, shared by the connection (while ngtcp2 knows
// the stream) and by its Stream handle.
struct StreamState : std::enable_shared_from_this<StreamState> {
  explicit StreamState(std::int64_t stream_id, QuicConnection* owner);

  std::int64_t id;
  QuicConnection* connection;

  // Receiving side.
  ReceiveBuffer received;
  // landing is the waiting reader's own buffer: while nothing is buffered, arriving bytes are
  // copied straight into it (landed counts them) instead of into `received` and then again out.
  std::span<std::uint8_t> landing;
  std::size_t landed = 0;
  bool fin_received = false;                // the peer finished; everything arrived
  std::optional<std::uint64_t> reset_code;  // the peer reset its sending side
  bool read_stopped = false;                // this side stopped reading
  Event readable;

  // Sending side.
  SendBuffer outgoing;
  bool fin_requested = false;              // this side finished writing
  bool fin_sent = false;                   // ngtcp2 took the FIN
  bool write_reset = false;                // this side reset its sending side
  bool peer_stopped = false;               // the peer asked us to stop sending (STOP_SENDING)
  std::optional<std::uint64_t> stop_code;  // its error code, once ngtcp2 tells it
  bool flow_blocked = false;               // waiting for the peer's stream credit
  bool queued = false;                     // in the connection's send queue
  Event writable;

  bool open_in_quic = true;  // ngtcp2 still holds the stream

  // has_data_to_send is true when bytes or a FIN wait for ngtcp2.
  bool has_data_to_send() const {
    return !write_reset && !peer_stopped && (outgoing.unsent() > 0 || (fin_requested && !fin_sent));
  }
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // client creates the client side of a connection to `remote`; it starts the handshake at the
  // next write. It fails with "cannot generate connection IDs", "cannot create QUIC connection:
  // {ngtcp2's text}" or the TLS session's error (tls_session.h).
  static std::expected<std::shared_ptr<QuicConnection>, TransportError> client(UdpEndpoint& endpoint,
                                                                               const SocketAddress& remote,
                                                                               const std::string& server_name,
                                                                               const ClientOptions& options,
                                                                               const Credentials& credentials);

  // server creates the server side for a client whose first Initial packet has header `initial`;
  // `retried_from` is the destination ID of the Initial the server answered with a Retry, when
  // `initial` carries that Retry's token. It fails as client() does, and with "cannot derive a
  // stateless reset token".
  static std::expected<std::shared_ptr<QuicConnection>, TransportError> server(
      UdpEndpoint& endpoint, const SocketAddress& remote, const ngtcp2_pkt_hd& initial,
      const std::optional<ngtcp2_cid>& retried_from, const ServerOptions& options, const Credentials& credentials);

  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;
  ~QuicConnection();

  // --- Called by the endpoint.

  // read_packet processes one datagram; the endpoint calls write() after a batch of reads. A
  // datagram that ends the connection sets its error (see error()).
  void read_packet(const SocketAddress& remote, std::span<const std::uint8_t> packet);
  // write sends what ngtcp2 has to send (stream data, acknowledgements, ...) and re-arms the timer.
  void write();
  // schedule_write arranges one write() soon, from the io_context's queue.
  void schedule_write();
  // detach forgets the endpoint, which is going away; the connection ends with `reason`.
  void detach(const std::string& reason);
  // touched marks a connection the endpoint must write after its read batch.
  bool touched = false;
  // scid is the connection ID this side chose first.
  const ngtcp2_cid& scid() const { return scid_; }
  const SocketAddress& remote() const { return remote_; }

  // --- Connection operations (see Connection). Every one that waits fails with "operation
  // cancelled" when its wait is cancelled.

  // handshake waits for the end of the handshake. It fails with the connection's error (for
  // example "server certificate does not match the name example.org", "handshake timed out",
  // "server does not offer the application protocol kelvo/0"), or "connection closed" without one.
  asio::awaitable<std::expected<void, TransportError>> handshake();
  // open_stream opens a bidirectional stream, waiting for the handshake and for the peer's stream
  // credit. It fails with the connection's error once it has ended, or with "cannot open stream:
  // {ngtcp2's text}".
  asio::awaitable<std::expected<std::shared_ptr<StreamState>, TransportError>> open_stream();
  // accept_stream waits for a stream the peer opened; it fails with the connection's error once the
  // connection has ended and no accepted stream is left.
  asio::awaitable<std::expected<std::shared_ptr<StreamState>, TransportError>> accept_stream();
  // wait_closed waits for the end of the connection and returns its error.
  asio::awaitable<TransportError> wait_closed();
  // is_closed is true once the connection has an error: from the first step of closing on.
  bool is_closed() const { return closed_.load(); }
  // error is the first reason the connection ended ("idle timeout", "connection closed by peer",
  // "connection reset by peer", "protocol error: ...", ...); nothing while it is open.
  std::optional<TransportError> error() const;
  // open_full_window gives the peer the whole connection window of the options, when it started
  // with first_connection_window; later calls do nothing.
  void open_full_window();
  // close sends CONNECTION_CLOSE with application error `code`; the error, unless there is one
  // already, is "connection closed". Nothing happens once the connection is closing.
  void close(std::uint64_t code);

  // --- Stream operations (see Stream).

  // write_all queues `data`, waiting while the stream holds send_buffer unacknowledged bytes. It
  // fails with StoppedByPeer (the peer's code, or 0 when it is not known within a second),
  // Closed (this side finished or reset the stream), ConnectionLost or Cancelled.
  asio::awaitable<std::expected<void, StreamError>> write_all(StreamState& stream, std::span<const std::uint8_t> data);
  // write_shared queues `data` without copying it, once the stream holds less than send_buffer
  // unacknowledged bytes; `owner` keeps the bytes alive until the peer acknowledged them or the
  // stream is gone. It fails as write_all does.
  asio::awaitable<std::expected<void, StreamError>> write_shared(StreamState& stream, std::shared_ptr<const void> owner,
                                                                 std::span<const std::uint8_t> data);
  // finish queues the FIN after the bytes written so far; it fails as write_all does, without
  // waiting and never with Cancelled.
  std::expected<void, StreamError> finish(StreamState& stream);
  // read_some waits for bytes and reads up to buffer.size() of them, returning the stream's credit
  // to the peer; 0 means the peer finished and everything was read (or `buffer` is empty). It
  // fails with ResetByPeer (the peer's code), Closed (this side stopped reading), ConnectionLost
  // or Cancelled. Bytes that arrived before a reset are dropped, not read.
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(StreamState& stream,
                                                                     std::span<std::uint8_t> buffer);
  // reset abandons the sending side with `code`; a second reset does nothing.
  void reset(StreamState& stream, std::uint64_t code);
  // stop_sending abandons the receiving side with `code`, dropping what was not read.
  void stop_sending(StreamState& stream, std::uint64_t code);
  // release is called when the stream's handle goes away.
  void release(StreamState& stream);

  // --- ngtcp2 callbacks, forwarded by the trampolines (quic_callbacks.cpp). Each returns 0, or
  // NGTCP2_ERR_CALLBACK_FAILURE to fail the connection.
  int on_handshake_completed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data,
                          void* stream_user_data);
  int on_acked_stream_data(std::uint64_t offset, std::uint64_t length, void* stream_user_data);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code, void* stream_user_data);
  int on_stream_reset(std::uint64_t code, void* stream_user_data);
  int on_extend_max_stream_data(void* stream_user_data);
  int on_extend_max_local_streams();
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int on_stateless_reset();
  ngtcp2_conn* conn() const { return conn_; }

 private:
  enum class Phase { Handshake, Open, Closing, Draining, Ended };

  // Setup is what ngtcp2_conn_client_new and ngtcp2_conn_server_new take alike.
  struct Setup {
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    ngtcp2_callbacks callbacks;
    ngtcp2_path path;
  };

  QuicConnection(UdpEndpoint& endpoint, const SocketAddress& remote, bool is_server);

  // Creation: init_client and init_server do what differs between the sides, begin_setup and
  // finish_setup what they share.
  std::expected<void, TransportError> init_client(const std::string& server_name, const ClientOptions& options,
                                                  const Credentials& credentials);
  std::expected<void, TransportError> init_server(const ngtcp2_pkt_hd& initial,
                                                  const std::optional<ngtcp2_cid>& retried_from,
                                                  const ServerOptions& options, const Credentials& credentials);
  // begin_setup keeps `alpn`, the send limit and `credentials`, and returns the settings and
  // transport parameters of `options` with this side's callbacks and path.
  Setup begin_setup(const TransportOptions& options, const std::string& alpn, const Credentials& credentials);
  // finish_setup takes the TLS session (or fails with its error) once conn_ exists, turns on
  // keep-alives every `keep_alive` (none for zero) and registers scid_.
  std::expected<void, TransportError> finish_setup(std::expected<TlsSession, TransportError> session,
                                                   std::chrono::milliseconds keep_alive);

  // Writing.
  bool write_packets(ngtcp2_tstamp now);
  StreamState* next_stream_to_send(bool connection_blocked);
  void queue_stream(StreamState& stream);
  bool flush_batch(std::size_t length, std::size_t segment);
  bool flush_pending();

  // Ending.
  void handle_read_error(int rv);
  void handle_expiry_error(int rv);
  void fail(int liberr, const std::string& text);
  void enter_closing(const ngtcp2_connection_close_error& error, const std::string& text);
  void enter_draining(const std::string& text);
  void end(const std::string& text);
  void terminate();
  void set_error(const std::string& text);
  void wake_everyone();
  std::string peer_close_text() const;
  std::string handshake_failure_text() const;
  // unoffered_protocol_text says the peer did not take alpn_.
  std::string unoffered_protocol_text() const;

  // Timer.
  void update_timer();
  void on_timer();
  ngtcp2_tstamp close_deadline() const;

  void return_credit(StreamState& stream, std::uint64_t consumed);
  asio::awaitable<void> wait_for_stop_code(StreamState& stream);
  // wait_for_room waits until the stream holds less than send_buffer unacknowledged bytes; it
  // fails as write_all does.
  asio::awaitable<std::expected<void, StreamError>> wait_for_room(StreamState& stream);

  UdpEndpoint* endpoint_;
  SocketAddress remote_;
  bool is_server_;
  std::string server_name_;
  std::string alpn_;
  std::size_t send_limit_ = 0;
  // withheld_window_ is the part of the connection window kept back until open_full_window.
  std::uint64_t withheld_window_ = 0;

  ngtcp2_crypto_conn_ref conn_ref_{};
  TlsSession tls_;
  Credentials credentials_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_cid scid_{};
  std::vector<std::string> cids_;  // routing keys registered with the endpoint

  Phase phase_ = Phase::Handshake;
  std::atomic<bool> closed_{false};
  mutable std::mutex error_mutex_;
  std::optional<TransportError> error_;
  std::optional<std::string> pending_failure_;  // set inside a callback that fails the connection
  ngtcp2_connection_close_error pending_close_{};
  std::vector<std::uint8_t> close_packet_;
  ngtcp2_tstamp close_deadline_ = UINT64_MAX;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::deque<std::shared_ptr<StreamState>> incoming_;

  Event handshake_event_;
  Event streams_event_;
  Event incoming_event_;
  Event closed_event_;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_at_ = UINT64_MAX;
  bool write_scheduled_ = false;

  std::vector<std::uint8_t> tx_buffer_;
  // pending_ holds datagrams the socket could not take yet.
  std::vector<std::uint8_t> pending_;
  std::size_t pending_segment_ = 0;
  SocketAddress pending_remote_;
};

// callback_table returns the callbacks of a client or a server connection (quic_callbacks.cpp).
ngtcp2_callbacks callback_table(bool is_server);

// crypto_conn_ref is how ngtcp2's TLS glue finds `connection`'s ngtcp2_conn (quic_callbacks.cpp).
ngtcp2_crypto_conn_ref crypto_conn_ref(QuicConnection* connection);

// now is the current time in ngtcp2's units (nanoseconds of the steady clock).
ngtcp2_tstamp now();

// cid_key is the routing key of a connection ID.
std::string cid_key(const std::uint8_t* data, std::size_t length);
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// CID_LENGTH is the length of every connection ID this transport chooses.
inline constexpr std::size_t CID_LENGTH = 16;

}  // namespace kelvo::net::detail
