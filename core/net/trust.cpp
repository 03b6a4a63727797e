/*
 * Builds the certificate credentials for TLS sessions. Client credentials trust the root
 * certificates linked into the program, then those of a PEM file named by the EXTRA_CA_ENV
 * environment variable, then the caller's extra PEM text; any source that fails to load fails the
 * whole call. Server credentials hold a certificate and key loaded from files.
 * verification_failure_text turns a GnuTLS verification status into one message.
 */
#include "core/net/trust.h"

#include <gnutls/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern "C" {
// The built-in PEM text comes with its length, so builtin_roots does not rely on a terminator.
extern const char kelvo_builtin_roots_pem[];
extern const unsigned long kelvo_builtin_roots_pem_len;
}

namespace kelvo::net {
namespace {

Credentials allocate_credentials() {
  gnutls_certificate_credentials_t raw = nullptr;
  // A failed allocation yields a null Credentials, which the callers report as an error.
  if (gnutls_certificate_allocate_credentials(&raw) != GNUTLS_E_SUCCESS) return nullptr;
  return Credentials(raw, gnutls_certificate_free_credentials);
}

// add_anchors adds every certificate of a PEM text; `what` names the source in the error.
std::expected<void, TransportError> add_anchors(const Credentials& credentials, std::string_view pem,
                                                const std::string& what) {
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                       static_cast<unsigned>(pem.size())};
  // The call returns how many certificates it added, or a negative error. A text with no
  // certificate adds 0, which is refused as well, so an empty or wrong file does not pass
  // unnoticed.
  int added = gnutls_certificate_set_x509_trust_mem(credentials.get(), &datum, GNUTLS_X509_FMT_PEM);
  if (added < 0) {
    return std::unexpected(TransportError{"cannot load " + what + ": " + gnutls_strerror(added)});
  }
  if (added == 0) return std::unexpected(TransportError{"no certificates in " + what});
  return {};
}

std::expected<std::string, TransportError> read_file(const std::string& path) {
  // Binary mode keeps the file's bytes as they are.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(TransportError{"cannot read " + path});
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string_view builtin_roots() {
  return {kelvo_builtin_roots_pem, static_cast<std::size_t>(kelvo_builtin_roots_pem_len)};
}

std::expected<Credentials, TransportError> client_credentials(std::string_view extra_pem) {
  Credentials credentials = allocate_credentials();
  if (!credentials) return std::unexpected(TransportError{"cannot allocate TLS credentials"});
  if (auto added = add_anchors(credentials, builtin_roots(), "the built-in root certificates"); !added) {
    return std::unexpected(added.error());
  }
  // An unset or empty variable adds nothing; a set one must name a readable file holding at least
  // one certificate.
  if (const char* path = std::getenv(EXTRA_CA_ENV); path != nullptr && *path != '\0') {
    auto pem = read_file(path);
    if (!pem) return std::unexpected(TransportError{std::string(EXTRA_CA_ENV) + ": " + pem.error().text});
    if (auto added = add_anchors(credentials, *pem, std::string(EXTRA_CA_ENV) + " file " + path); !added) {
      return std::unexpected(added.error());
    }
  }
  if (!extra_pem.empty()) {
    if (auto added = add_anchors(credentials, extra_pem, "the extra CA certificates"); !added) {
      return std::unexpected(added.error());
    }
  }
  return credentials;
}

std::expected<Credentials, TransportError> server_credentials(const std::string& certificate_file,
                                                              const std::string& key_file) {
  Credentials credentials = allocate_credentials();
  if (!credentials) return std::unexpected(TransportError{"cannot allocate TLS credentials"});
  // Only a negative return is treated as failure.
  int rv = gnutls_certificate_set_x509_key_file(credentials.get(), certificate_file.c_str(), key_file.c_str(),
                                                GNUTLS_X509_FMT_PEM);
  if (rv < 0) {
    return std::unexpected(TransportError{"cannot load certificate " + certificate_file + " and key " + key_file +
                                          ": " + gnutls_strerror(rv)});
  }
  return credentials;
}

std::string verification_failure_text(unsigned status, std::string_view server_name) {
  // The checks run in this order and the first set bit wins: a status with both SIGNER_NOT_FOUND
  // and EXPIRED reports the unknown authority.
  if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) {
    return "server certificate not trusted: unknown certificate authority";
  }
  if (status & GNUTLS_CERT_UNEXPECTED_OWNER) {
    return "server certificate does not match the name " + std::string(server_name);
  }
  if (status & GNUTLS_CERT_EXPIRED) return "server certificate has expired";
  if (status & GNUTLS_CERT_NOT_ACTIVATED) return "server certificate is not yet valid";
  if (status & GNUTLS_CERT_REVOKED) return "server certificate has been revoked";
  if (status & GNUTLS_CERT_SIGNER_NOT_CA) {
    return "server certificate not trusted: issuer is not a certificate authority";
  }
  if (status & GNUTLS_CERT_INSECURE_ALGORITHM) {
    return "server certificate not trusted: insecure algorithm";
  }
  gnutls_datum_t printed{};
  std::string text = "server certificate not trusted";
  // For bits not named above, GnuTLS prints the status; the printed text is copied and then freed
  // with gnutls_free. If printing fails, the plain message stands.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &printed, 0) == 0) {
    text += ": " + std::string(reinterpret_cast<const char*>(printed.data), printed.size);
    gnutls_free(printed.data);
  }
  return text;
}

}  // namespace kelvo::net
