// TestPki: a throwaway certificate authority and server certificate on disk, for tests that run
// a real QUIC server. The directory is removed when the object goes.
//
//   auto pki = TestPki::make();                                  // localhost, 127.0.0.1, ::1
//   auto listener = net::listen(address, pki->server_options());
//   auto endpoint = net::client_endpoint(pki->client_options()); // trusts the CA explicitly
#pragma once

#include "core/net/options.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::test {

class TestPki {
 public:
  // make creates the CA and a certificate for `names`; it aborts the test program on failure.
  static std::unique_ptr<TestPki> make(const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"});
  ~TestPki();

  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& certificate_file() const { return certificate_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // server_options are ServerOptions with this certificate and key.
  net::ServerOptions server_options() const;
  // client_options are ClientOptions that trust this CA.
  net::ClientOptions client_options() const;

 private:
  TestPki() = default;
  std::filesystem::path dir_;
  std::string ca_pem_;
  std::filesystem::path certificate_file_, key_file_, ca_file_;
};

}  // namespace kelvo::test
