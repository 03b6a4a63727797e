// A local certificate authority and a server certificate for trying the server on this machine.
//
//   auto made = make_dev_certificate("/tmp/kelvo-dev");   // ca.pem, cert.pem, key.pem
//   // server: --cert cert.pem --key key.pem;  clients: KELVO_EXTRA_CA_CERTS=ca.pem
//
// The certificate names localhost, 127.0.0.1 and ::1 (plus any extra names given) and is valid
// for a year; the authority's key is not kept, so it can sign nothing else.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::server {

struct DevCertificate {
  std::filesystem::path ca;    // ca.pem: the authority's certificate, for clients to trust
  std::filesystem::path cert;  // cert.pem: the server's certificate
  std::filesystem::path key;   // key.pem: the server's private key (mode 0600)
};

// make_dev_certificate writes the three files into `dir` (created if missing).
std::expected<DevCertificate, std::string> make_dev_certificate(const std::filesystem::path& dir,
                                                                const std::vector<std::string>& extra_names = {});

}  // namespace kelvo::server
