// Development certificates: a throwaway certificate authority and a server certificate it signed,
// made in memory with GnuTLS, for tests and for running a local server ("dev-cert").
//
// The server certificate names every entry of `names` as a subject alternative name: textual IP
// addresses as IP addresses, anything else as a DNS name. Clients trust the CA explicitly
// (ClientOptions::extra_ca_pem or KELVO_EXTRA_CA_CERTS); nothing here weakens verification.
//
//   auto certs = net::make_dev_certificates({"localhost", "127.0.0.1", "::1"});
//   write(dir / "cert.pem", certs->certificate_pem); write(dir / "key.pem", certs->key_pem);
//   client_options.extra_ca_pem = certs->ca_pem;
#pragma once

#include "core/net/options.h"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace kelvo::net {

struct DevCertificates {
  std::string ca_pem;           // the authority's certificate
  std::string certificate_pem;  // the server's certificate
  std::string key_pem;          // the server's private key
};

// make_dev_certificates makes a fresh CA (ECDSA P-256) and a server certificate for `names`,
// valid from an hour ago for `lifetime`.
std::expected<DevCertificates, TransportError> make_dev_certificates(
    const std::vector<std::string>& names, std::chrono::hours lifetime = std::chrono::hours(24 * 365));

}  // namespace kelvo::net
