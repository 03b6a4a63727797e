/*
 * Builds GnuTLS sessions for QUIC. new_session creates one restricted by PRIORITY, then the client
 * or server builder adds ngtcp2's QUIC setup, the connection reference that ngtcp2's callbacks
 * look up, the certificate credentials and ALPN. The client adds server-name indication and
 * handshake-time certificate checks; the server adds a ClientHello hook that refuses clients
 * without ALPN. Every failure returns a TransportError carrying GnuTLS's message, and the session
 * is wrapped in TlsSession from the start, so an early return frees it.
 */
#include "core/net/tls_session.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <arpa/inet.h>

namespace kelvo::net::detail {
namespace {

// PRIORITY allows TLS 1.3 only, with the ciphers and groups QUIC can use; QUIC forbids the
// middlebox compatibility mode.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::expected<TlsSession, TransportError> new_session(unsigned flags) {
  gnutls_session_t raw = nullptr;
  int rv = gnutls_init(&raw, flags);
  if (rv != GNUTLS_E_SUCCESS) {
    return std::unexpected(TransportError{std::string("cannot create TLS session: ") + gnutls_strerror(rv)});
  }
  // Wrapping before the priority call means the deleter frees the session if that call fails.
  TlsSession session(raw);
  rv = gnutls_priority_set_direct(raw, PRIORITY, nullptr);
  if (rv != GNUTLS_E_SUCCESS) {
    return std::unexpected(TransportError{std::string("cannot set TLS priorities: ") + gnutls_strerror(rv)});
  }
  return session;
}

std::expected<void, TransportError> set_alpn(gnutls_session_t session, const std::string& alpn, unsigned flags) {
  // An empty protocol is a successful no-op, so callers need not check first.
  if (alpn.empty()) return {};
  // gnutls_datum_t takes a non-const pointer, hence the cast; the count of 1 below offers exactly
  // this one protocol.
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                          static_cast<unsigned>(alpn.size())};
  int rv = gnutls_alpn_set_protocols(session, &protocol, 1, flags);
  if (rv != GNUTLS_E_SUCCESS) {
    return std::unexpected(TransportError{std::string("cannot set ALPN: ") + gnutls_strerror(rv)});
  }
  return {};
}

// refuse_without_alpn runs after the ClientHello is parsed: GnuTLS itself refuses a client that
// offers only other protocols, but lets one through that offers none.
int refuse_without_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // A nonzero return from a handshake hook aborts the handshake, here with the
  // no-application-protocol error.
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != GNUTLS_E_SUCCESS) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

std::expected<TlsSession, TransportError> client_tls_session(const Credentials& credentials,
                                                             const std::string& server_name, const std::string& alpn,
                                                             ngtcp2_crypto_conn_ref* conn_ref) {
  auto session = new_session(GNUTLS_CLIENT);
  if (!session) return session;
  gnutls_session_t raw = session->get();
  if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) {
    return std::unexpected(TransportError{"cannot configure TLS for QUIC"});
  }
  // ngtcp2's GnuTLS glue reads this pointer to find the connection from inside TLS callbacks.
  gnutls_session_set_ptr(raw, conn_ref);
  int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials.get());
  if (rv != GNUTLS_E_SUCCESS) {
    return std::unexpected(TransportError{std::string("cannot set TLS credentials: ") + gnutls_strerror(rv)});
  }
  if (auto set = set_alpn(raw, alpn, GNUTLS_ALPN_MANDATORY); !set) return std::unexpected(set.error());
  // An IP literal is not a valid server name for SNI, so none is sent; the verification below
  // still checks the address.
  if (!is_ip_literal(server_name)) {
    gnutls_server_name_set(raw, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  // Chain, validity and name (or IP address) checks during the handshake; a failure aborts it.
  gnutls_session_set_verify_cert(raw, server_name.c_str(), 0);
  return session;
}

std::expected<TlsSession, TransportError> server_tls_session(const Credentials& credentials, const std::string& alpn,
                                                             ngtcp2_crypto_conn_ref* conn_ref) {
  auto session = new_session(GNUTLS_SERVER);
  if (!session) return session;
  gnutls_session_t raw = session->get();
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) {
    return std::unexpected(TransportError{"cannot configure TLS for QUIC"});
  }
  gnutls_session_set_ptr(raw, conn_ref);
  int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials.get());
  if (rv != GNUTLS_E_SUCCESS) {
    return std::unexpected(TransportError{std::string("cannot set TLS credentials: ") + gnutls_strerror(rv)});
  }
  if (!alpn.empty()) {
    // Server precedence makes the choice follow the server's list, which here has a single entry.
    if (auto set = set_alpn(raw, alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE); !set) {
      return std::unexpected(set.error());
    }
    // The hook is registered only when a protocol is required, so a server with an empty alpn
    // accepts any client.
    gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, refuse_without_alpn);
  }
  return session;
}

std::optional<std::string> selected_alpn(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != GNUTLS_E_SUCCESS) return std::nullopt;
  // The protocol bytes are copied into an owned string.
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS has no name for unassigned codes, so for example 200 gives "unknown (200)".
  return std::string(name != nullptr ? name : "unknown") + " (" + std::to_string(alert) + ")";
}

bool is_ip_literal(std::string_view name) {
  std::string text(name);
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace kelvo::net::detail
