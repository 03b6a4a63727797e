/*
 * Makes a throwaway ECDSA P-256 certificate authority and a server certificate signed by it, held
 * in GnuTLS objects owned by unique_ptr wrappers, and exports all three as PEM text. One Check
 * value is passed through every step and keeps only the first negative GnuTLS result and its
 * label. Later results are ignored, so make_dev_certificates tests check.rv only after each step
 * that creates an object, before that object is used.
 */
#include "core/net/dev_certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>

#include <ctime>
#include <memory>

namespace kelvo::net {
namespace {

// These deleters let unique_ptr free the GnuTLS objects on every return path, including the early
// failure returns in make_dev_certificates.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

// Check collects the first GnuTLS failure of a sequence of calls.
struct Check {
  // rv stays 0 until a call fails; step then names that call for error().
  int rv = 0;
  const char* step = "";
  void operator()(int result, const char* what) {
    // Testing rv >= 0 keeps the first failure, so a later failing call cannot overwrite it.
    if (rv >= 0 && result < 0) {
      rv = result;
      step = what;
    }
  }
  // Only meaningful once rv < 0, e.g. "cannot make a key: " followed by GnuTLS's text for rv.
  TransportError error() const {
    return TransportError{std::string("cannot make ") + step + ": " + gnutls_strerror(rv)};
  }
};

Key new_key(Check& check) {
  gnutls_x509_privkey_t raw = nullptr;
  check(gnutls_x509_privkey_init(&raw), "a key");
  // raw is wrapped even when init failed, and generation is attempted only when init succeeded.
  Key key(raw);
  if (check.rv >= 0) {
    check(gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "a key");
  }
  return key;
}

Crt new_certificate(Check& check, gnutls_x509_privkey_t key, const char* dn, std::chrono::hours lifetime) {
  gnutls_x509_crt_t raw = nullptr;
  check(gnutls_x509_crt_init(&raw), "a certificate");
  Crt crt(raw);
  if (check.rv < 0) return crt;
  unsigned char serial[16];
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial)), "a serial number");
  // Clearing the top bit keeps the random 16-byte serial positive, as an X.509 serial is a DER
  // signed integer.
  serial[0] &= 0x7f;
  std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_version(raw, 3), "a certificate");
  check(gnutls_x509_crt_set_serial(raw, serial, sizeof(serial)), "a certificate");
  // Backdated one hour, so a peer whose clock lags by up to an hour still accepts the certificate.
  check(gnutls_x509_crt_set_activation_time(raw, now - 3600), "a certificate");
  // Hours become seconds: the default 8760 hours puts expiry 31,536,000 seconds after now.
  check(gnutls_x509_crt_set_expiration_time(raw, now + static_cast<std::time_t>(lifetime.count()) * 3600),
        "a certificate");
  check(gnutls_x509_crt_set_dn(raw, dn, nullptr), "a certificate name");
  check(gnutls_x509_crt_set_key(raw, key), "a certificate");
  unsigned char key_id[64];
  std::size_t key_id_size = sizeof(key_id);
  // The SHA-1 id of the public key becomes the subject key id, which the server certificate later
  // copies as its authority key id.
  check(gnutls_x509_crt_get_key_id(raw, GNUTLS_KEYID_USE_SHA1, key_id, &key_id_size), "a key id");
  check(gnutls_x509_crt_set_subject_key_id(raw, key_id, key_id_size), "a key id");
  return crt;
}

void add_name(Check& check, gnutls_x509_crt_t crt, const std::string& name) {
  unsigned char address[16];
  // IPv4 is tried first, then IPv6, giving 4- or 16-byte IP entries; any other text, such as
  // "localhost", becomes a DNS name.
  if (inet_pton(AF_INET, name.c_str(), address) == 1) {
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, address, 4, GNUTLS_FSAN_APPEND), "a name");
  } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, address, 16, GNUTLS_FSAN_APPEND), "a name");
  } else {
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()),
                                               GNUTLS_FSAN_APPEND),
          "a name");
  }
}

std::string pem_of(Check& check, gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "a PEM certificate");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

std::string pem_of(Check& check, gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "a PEM key");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

}  // namespace

std::expected<DevCertificates, TransportError> make_dev_certificates(const std::vector<std::string>& names,
                                                                     std::chrono::hours lifetime) {
  Check check;
  Key ca_key = new_key(check);
  if (check.rv < 0) return std::unexpected(check.error());
  Crt ca = new_certificate(check, ca_key.get(), "CN=Kelvo development CA", lifetime);
  if (check.rv < 0) return std::unexpected(check.error());
  // CA flag set with path length 0: this authority may sign only end-entity certificates, and it
  // signs itself below.
  check(gnutls_x509_crt_set_basic_constraints(ca.get(), 1, 0), "the CA");
  check(gnutls_x509_crt_set_key_usage(ca.get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "the CA");
  check(gnutls_x509_crt_sign2(ca.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "the CA");

  Key key = new_key(check);
  if (check.rv < 0) return std::unexpected(check.error());
  // The subject CN is the first name, or "localhost" when names is empty; every name still goes
  // into the alternative names below.
  std::string dn = "CN=" + (names.empty() ? std::string("localhost") : names.front());
  Crt crt = new_certificate(check, key.get(), dn.c_str(), lifetime);
  if (check.rv < 0) return std::unexpected(check.error());
  // Not a CA; -1 leaves out the path length.
  check(gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1), "the certificate");
  check(gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE), "the certificate");
  check(gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0), "the certificate");
  for (const auto& name : names) add_name(check, crt.get(), name);
  unsigned char ca_id[64];
  std::size_t ca_id_size = sizeof(ca_id);
  // The authority key id copies the CA's subject key id set in new_certificate.
  check(gnutls_x509_crt_get_subject_key_id(ca.get(), ca_id, &ca_id_size, nullptr), "the certificate");
  check(gnutls_x509_crt_set_authority_key_id(crt.get(), ca_id, ca_id_size), "the certificate");
  check(gnutls_x509_crt_sign2(crt.get(), ca.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0), "the certificate");

  // All three exports run before one rv check, so a failure in any of them discards the whole
  // result.
  DevCertificates result{pem_of(check, ca.get()), pem_of(check, crt.get()), pem_of(check, key.get())};
  if (check.rv < 0) return std::unexpected(check.error());
  return result;
}

}  // namespace kelvo::net
