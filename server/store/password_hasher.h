// PasswordHasher: Argon2id password hashes (libsodium crypto_pwhash_str), at a chosen cost.
//
// Hashes are self-describing strings ("$argon2id$v=19$m=...") holding salt and parameters, so a
// hash made at an older cost still verifies; `needs_rehash` tells when to replace it.
//
//   PasswordHasher hasher(PasswordCost::Interactive);
//   auto stored = hasher.hash(password);           // at account creation
//   if (hasher.verify(*stored, attempt)) ...       // constant time in the attempt's content
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/store/store_options.h"

namespace kelvo::server {

class PasswordHasher {
 public:
  explicit PasswordHasher(PasswordCost cost);

  // hash returns a new hash of `password` with a fresh random salt; nothing when the memory
  // the cost needs cannot be had.
  std::optional<std::string> hash(std::string_view password) const;

  // verify is true when `password` matches `stored`.
  bool verify(const std::string& stored, std::string_view password) const;

  // needs_rehash is true when `stored` was made with other parameters than this hasher's.
  bool needs_rehash(const std::string& stored) const;

  // waste spends the time of one verification, for attempts on unknown accounts, so response
  // time does not tell which e-mail addresses exist.
  void waste(std::string_view password) const;

 private:
  unsigned long long ops_;
  std::size_t mem_;
  std::string dummy_;  // dummy_ is the hash of a random password, verified by `waste`
};

}  // namespace kelvo::server
