// How a QuicConnection ends: failures while reading or at the timer, closing (our
// CONNECTION_CLOSE, repeated to a peer that keeps sending), draining (the peer closed), the end,
// and the texts that say why.
#include "core/net/quic_connection.h"

#include "core/net/udp_endpoint.h"

#include <string>

namespace kelvo::net::detail {

// ---------------------------------------------------------------------------------------------
// Failures while reading and at the timer, and their texts

void QuicConnection::handle_read_error(int rv) {
  // Each ngtcp2 read error picks one way to end: draining (peer closed), nothing (already
  // closing), an immediate end, or closing with our CONNECTION_CLOSE.
  switch (rv) {
    // The peer closed, so nothing is sent back. A stateless reset's text, if one was recorded,
    // wins over the text built from the peer's close frame.
    case NGTCP2_ERR_DRAINING:
      enter_draining(pending_failure_.value_or(peer_close_text()));
      return;
    // ngtcp2 is already in its closing state, so there is nothing more to do.
    case NGTCP2_ERR_CLOSING:
      return;
    // Ends at once with no closing period and no CONNECTION_CLOSE.
    case NGTCP2_ERR_DROP_CONN:
      end("connection dropped");
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      end("server does not support QUIC version 1");
      return;
    // The close carries the TLS alert ngtcp2 recorded. The text is a callback's own reason if one
    // was set, otherwise it is derived from the certificate status and the alert.
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      enter_closing(error, pending_failure_.value_or(handshake_failure_text()));
      return;
    }
    // A failing callback that left a reason closes with the close error it prepared; one that did
    // not (on_new_connection_id) falls through to the generic protocol error.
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
    // Only the client verifies the peer's certificate, so only the client checks the verification
    // status before looking at the alert.
    unsigned status = gnutls_session_get_verify_cert_status(tls_.get());
    if (status != 0) return verification_failure_text(status, server_name_);
  }
  std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert == NO_APPLICATION_PROTOCOL) return unoffered_protocol_text();
  return "TLS handshake failed: " + alert_text(alert);
}

std::string QuicConnection::unoffered_protocol_text() const {
  return is_server_ ? "client did not offer the application protocol " + alpn_
                    : "server does not offer the application protocol " + alpn_;
}

std::string QuicConnection::peer_close_text() const {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  // Example: an application close with code 7 and reason "bye" gives "connection closed by peer:
  // error 7 (bye)"; with no reason the suffix is empty.
  std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  std::string suffix = reason.empty() ? "" : " (" + reason + ")";
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      if (error.error_code == 0) return "connection closed by peer" + suffix;
      return "connection closed by peer: error " + std::to_string(error.error_code) + suffix;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if (error.error_code == NGTCP2_NO_ERROR) return "connection closed by peer" + suffix;
      if (error.error_code == NGTCP2_CONNECTION_REFUSED) return "connection refused by peer" + suffix;
      // Transport codes in the 256 values from NGTCP2_CRYPTO_ERROR carry a TLS alert as their
      // offset, which is recovered here and named.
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

void QuicConnection::handle_expiry_error(int rv) {
  // Idle and handshake timeouts end at once, with no closing period and no CONNECTION_CLOSE.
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

// ---------------------------------------------------------------------------------------------
// Closing, draining and the end

ngtcp2_tstamp QuicConnection::close_deadline() const { return now() + 3 * ngtcp2_conn_get_pto(conn_); }

// ngtcp2 maps its library error code to a transport error code for the CONNECTION_CLOSE.
void QuicConnection::fail(int liberr, const std::string& text) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  enter_closing(error, text);
}

// Only a connection still in handshake or open can be closed; later calls return before anything
// is sent.
void QuicConnection::close(std::uint64_t code) {
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
  enter_closing(error, "connection closed");
}

// The first error text wins (set_error). One CONNECTION_CLOSE is written into close_packet_ and
// kept, so read_packet can repeat it. If writing fails, n <= 0 leaves the packet empty and nothing
// is sent, but the connection still enters Closing.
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
  // endpoint_ is null after detach, which then sends nothing.
  if (!close_packet_.empty() && endpoint_ != nullptr) endpoint_->send(remote_, close_packet_, close_packet_.size());
  phase_ = Phase::Closing;
  close_deadline_ = close_deadline();
  // Resetting armed_at_ makes update_timer arm for the close deadline even when that is later than
  // the expiry already armed, which it would otherwise skip.
  armed_at_ = UINT64_MAX;
  update_timer();
  wake_everyone();
}

// Draining sends nothing and only waits out the deadline of three probe timeouts before terminate.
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

// terminate runs once. Its "connection closed" text is a fallback only, because set_error keeps an
// earlier error.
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

// While the endpoint is still set, enter_closing can send one CONNECTION_CLOSE with application
// code 0. The connection then ends without waiting for a deadline, and endpoint_ is cleared so
// nothing is sent through it later.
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

// error_ is guarded by error_mutex_ and closed_ is atomic, so error() and is_closed() read
// consistent values; only the first text is kept.
void QuicConnection::set_error(const std::string& text) {
  std::lock_guard lock(error_mutex_);
  if (!error_) error_ = TransportError{text};
  closed_ = true;
}

std::optional<TransportError> QuicConnection::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

// Every waiter is woken so that each one re-checks the phase or the error and returns instead of
// waiting on a connection that has ended.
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

asio::awaitable<TransportError> QuicConnection::wait_closed() {
  // `keep` holds an owner across the suspensions, so terminate's endpoint removal cannot destroy
  // the connection while this coroutine waits.
  auto keep = shared_from_this();
  while (!is_closed())
    if (!co_await closed_event_.wait()) co_return TransportError{"operation cancelled"};
  co_return error().value_or(TransportError{"connection closed"});
}

}  // namespace kelvo::net::detail
