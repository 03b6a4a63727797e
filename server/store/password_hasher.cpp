/*
 * Hashes and checks passwords in libsodium's Argon2id string format, using the operation and
 * memory limits that the cost given at construction selects. The constructor also hashes a random
 * password, and waste verifies against that hash to spend the time of one check.
 */
#include "server/store/password_hasher.h"

#include <sodium.h>

#include "server/store/secret.h"

namespace kelvo::server {

PasswordHasher::PasswordHasher(PasswordCost cost) {
  switch (cost) {
    case PasswordCost::Min:
      ops_ = crypto_pwhash_OPSLIMIT_MIN;
      mem_ = crypto_pwhash_MEMLIMIT_MIN;
      break;
    case PasswordCost::Interactive:
      ops_ = crypto_pwhash_OPSLIMIT_INTERACTIVE;
      mem_ = crypto_pwhash_MEMLIMIT_INTERACTIVE;
      break;
    case PasswordCost::Moderate:
      ops_ = crypto_pwhash_OPSLIMIT_MODERATE;
      mem_ = crypto_pwhash_MEMLIMIT_MODERATE;
      break;
  }
  // If hashing fails, dummy_ stays empty and waste does nothing.
  dummy_ = hash(random_hex(16)).value_or(std::string());
}

std::optional<std::string> PasswordHasher::hash(std::string_view password) const {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops_, mem_, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return std::nullopt;
  return std::string(out);
}

bool PasswordHasher::verify(const std::string& stored, std::string_view password) const {
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

bool PasswordHasher::needs_rehash(const std::string& stored) const {
  // libsodium also returns nonzero for a string it cannot parse, so such a stored hash reads as
  // needing a new one.
  return crypto_pwhash_str_needs_rehash(stored.c_str(), ops_, mem_) != 0;
}

void PasswordHasher::waste(std::string_view password) const {
  if (!dummy_.empty()) (void)verify(dummy_, password);
}

}  // namespace kelvo::server
