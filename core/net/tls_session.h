// TLS sessions for QUIC connections: GnuTLS configured for ngtcp2 (TLS 1.3 only, no middlebox
// compatibility mode), with ALPN, server-name indication and certificate verification on the
// client, and ALPN enforcement on the server.
//
//   auto session = detail::client_tls_session(credentials, "drive.example.org", "kelvo/0", &conn_ref);
//   ngtcp2_conn_set_tls_native_handle(conn, session->get());
#pragma once

#include "core/net/options.h"
#include "core/net/trust.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::net::detail {

struct SessionDeleter {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// client_tls_session makes a client session that offers `alpn` (nothing when empty), presents
// `server_name` (as SNI unless it is an IP literal) and verifies the server's chain against
// `credentials` and its name against `server_name`.
std::expected<TlsSession, TransportError> client_tls_session(const Credentials& credentials,
                                                             const std::string& server_name, const std::string& alpn,
                                                             ngtcp2_crypto_conn_ref* conn_ref);

// server_tls_session makes a server session with the certificate of `credentials` that requires
// the client to offer `alpn` (when not empty): a client offering another protocol or none is
// refused with the no_application_protocol alert.
std::expected<TlsSession, TransportError> server_tls_session(const Credentials& credentials, const std::string& alpn,
                                                             ngtcp2_crypto_conn_ref* conn_ref);

// selected_alpn is the negotiated application protocol, if any.
std::optional<std::string> selected_alpn(gnutls_session_t session);

// alert_text describes a TLS alert, e.g. "no_application_protocol (120)".
std::string alert_text(std::uint8_t alert);

// is_ip_literal is true for a textual IPv4 or IPv6 address.
bool is_ip_literal(std::string_view name);

// NO_APPLICATION_PROTOCOL is the TLS alert a server sends when ALPN fails.
inline constexpr std::uint8_t NO_APPLICATION_PROTOCOL = 120;

}  // namespace kelvo::net::detail
