/*
 * Builds a throwaway PKI for tests. make asks the dev-certificate generator for a CA and a
 * certificate covering the given names, creates a uniquely named temporary directory, and writes
 * the certificate, key and CA there as PEM files. server_options hands a server the two file
 * paths, while client_options hands a client the CA text itself. The destructor deletes the
 * directory and everything in it, ignoring errors.
 */
#include "tests/support/test_pki.h"

#include "core/net/dev_certificate.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kelvo::test {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

std::unique_ptr<TestPki> TestPki::make(const std::vector<std::string>& names) {
  auto certificates = net::make_dev_certificates(names);
  if (!certificates) {
    std::fprintf(stderr, "TestPki: %s\n", certificates.error().text.c_str());
    std::abort();
  }
  std::unique_ptr<TestPki> pki(new TestPki());
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-pki-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so after it succeeds pattern holds the path of
  // the directory it created.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("TestPki: mkdtemp");
    std::abort();
  }
  pki->dir_ = pattern;
  pki->ca_pem_ = certificates->ca_pem;
  pki->certificate_file_ = pki->dir_ / "cert.pem";
  pki->key_file_ = pki->dir_ / "key.pem";
  pki->ca_file_ = pki->dir_ / "ca.pem";
  write_file(pki->certificate_file_, certificates->certificate_pem);
  write_file(pki->key_file_, certificates->key_pem);
  write_file(pki->ca_file_, certificates->ca_pem);
  return pki;
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

net::ServerOptions TestPki::server_options() const {
  net::ServerOptions options;
  options.certificate_file = certificate_file_.string();
  options.key_file = key_file_.string();
  return options;
}

net::ClientOptions TestPki::client_options() const {
  net::ClientOptions options;
  // The client trusts the CA from memory; ca_file_ is written only for callers that want a path.
  options.extra_ca_pem = ca_pem_;
  return options;
}

}  // namespace kelvo::test
