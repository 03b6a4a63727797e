// Trust: which certificate authorities a client believes, and the texts of a failed verification.
//
// The anchors are the public web roots compiled into the program (taken from the Mozilla set
// that Debian ships, at build time), plus the PEM file named by the environment variable
// KELVO_EXTRA_CA_CERTS, plus any PEM text the caller adds. Chain, validity and host-name checks
// always apply; nothing here can switch them off.
//
//   auto credentials = net::client_credentials(options.extra_ca_pem);
//   if (!credentials) return std::unexpected(credentials.error());
#pragma once

#include "core/net/options.h"

#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo::net {

// EXTRA_CA_ENV names the environment variable holding a PEM file of additional anchors.
inline constexpr const char* EXTRA_CA_ENV = "KELVO_EXTRA_CA_CERTS";

// Credentials are shared GnuTLS certificate credentials; a session keeps them alive.
using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

// builtin_roots returns the compiled-in PEM bundle of public root authorities.
std::string_view builtin_roots();

// client_credentials builds the client's anchors: built-in roots, the KELVO_EXTRA_CA_CERTS file
// if set (an unreadable or empty file is an error, not ignored), and `extra_pem`.
std::expected<Credentials, TransportError> client_credentials(std::string_view extra_pem);

// server_credentials loads a certificate chain and its key from PEM files.
std::expected<Credentials, TransportError> server_credentials(const std::string& certificate_file,
                                                              const std::string& key_file);

// verification_failure_text turns GnuTLS verification status bits into the text a user reads,
// e.g. "server certificate not trusted: unknown certificate authority".
std::string verification_failure_text(unsigned status, std::string_view server_name);

}  // namespace kelvo::net
