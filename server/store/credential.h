// Credential: the three forms of the sign-in blob a client sends in Hello's `auth` field.
//
//   "login" 0x00 <e-mail> 0x00 <password>     password sign-in
//   "photo" 0x00 <e-mail> 0x00 <photo hash>   recovery-photo sign-in (64 hex digits)
//   <token>                                   session token granted at an earlier sign-in
//
// The e-mail ends at the first 0x00 after the form's name; everything after it is the password
// or the hash, 0x00 bytes included. Anything that starts like a form but lacks the second
// separator is malformed.
//
//   auto credential = parse_credential(hello.auth);
//   if (!credential) refuse(401);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace kelvo::server {

struct PasswordCredential {
  std::string email;
  std::string password;
};

struct PhotoCredential {
  std::string email;
  std::string photo_hash;
};

struct TokenCredential {
  std::string token;
};

using Credential = std::variant<PasswordCredential, PhotoCredential, TokenCredential>;

// parse_credential tells the form of `auth` and splits it; nothing for a malformed blob.
std::optional<Credential> parse_credential(std::span<const std::uint8_t> auth);

}  // namespace kelvo::server
