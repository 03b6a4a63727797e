// Accounts: the users of the server, how they sign in, and their administration.
//
// An account has a name (also its home bucket, see naming.h), a unique e-mail address (compared
// without regard to ASCII case), an Argon2id password hash, an administrator flag, an optional
// recovery-photo hash (kept sealed, photo_seal.h), an S3 access key and a quota (quota.h). A
// session token is 256 random bits handed out once as 64 hex digits; the database keeps only its
// SHA-256 digest and its expiry. A sign-in is recorded even on a full disk (disk_reserve.h).
//
// Passwords, tokens and photo hashes never appear in an error, a log or a reply (the listing
// shows name, e-mail, admin flag, access key, use and quota only). Every sign-in failure is the
// same BadCredentials (401), whatever was wrong, and takes the time of a password check.
//
// Administration calls take the acting account and check, in the same transaction, that it is
// still an administrator (NotAdmin, 403), so a right withdrawn during a session stops at once.
// Those that hash a password check it once before as well, and before looking at the request:
// a user who is not an administrator can make the server spend nothing on a password.
// The last administrator cannot be deleted or demoted (LastAdmin, 409).
//
// Deleting a user deletes everything of theirs: objects (their chunks are released and
// collected after the grace period), share links, bucket bindings, transfer page, tokens. A
// name freed that way can be given to a new account, which then starts empty.
//
//   auto session = accounts.sign_in(hello.auth);         // Hello -> HelloAck / Error 401
//   if (session) grant(session->account, session->token.token);
//   accounts.set_photo(session->account, hash_hex);      // SelfRpc "set_photo"
//   accounts.list_users(admin);                          // AdminRpc "list"
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/account.h"
#include "server/store/credential.h"
#include "server/store/database.h"
#include "server/store/disk_reserve.h"
#include "server/store/password_hasher.h"
#include "server/store/photo_seal.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"

namespace kelvo::server {

struct NewAccount {
  std::string name;
  std::string email;
  std::string password;
  bool admin = false;
  std::uint64_t quota = 0;  // bytes of objects the account may keep; 0: no limit
};

// UserRecord is one user as administration sees it (the members of the "list" reply).
struct UserRecord {
  std::string name;
  std::string email;
  bool admin = false;
  std::string s3_access_key;
  std::uint64_t used = 0;   // bytes of objects the account keeps
  std::uint64_t quota = 0;  // 0: no limit

  friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

// IssuedToken is a session token: `token` (64 hex digits) exists only in this value and with
// the client; `expires_at` in seconds since 1970.
struct IssuedToken {
  std::string token;
  std::int64_t expires_at = 0;
};

// SignIn is an opened session: the account and the token to grant in HelloAck ("token=").
// A token sign-in hands back the presented token with its expiry.
struct SignIn {
  Account account;
  IssuedToken token;
};

class Accounts {
 public:
  Accounts(Database& db, const StoreOptions& options, Clock clock, const PhotoSeal& photo_seal, DiskReserve& reserve);

  // create adds an account without checking who asks: for the server's own set-up (the first
  // administrator) and for tests. Errors: InvalidName, InvalidEmail, InvalidPassword (400),
  // InvalidRequest (400: a quota above MAX_QUOTA); UserExists (409: the name is an account or a
  // published bucket), EmailTaken (409); Internal.
  [[nodiscard]] std::expected<UserRecord, StoreError> create(const NewAccount& account);

  // sign_in checks a Hello credential blob (credential.h) and opens a session: a password or
  // photo sign-in issues a new token. Errors: BadCredentials (401) for a malformed blob, an
  // unknown e-mail, a wrong password, no or a non-matching photo; BadToken (401) for an
  // unknown, revoked or expired token; Internal.
  [[nodiscard]] std::expected<SignIn, StoreError> sign_in(std::span<const std::uint8_t> auth);
  [[nodiscard]] std::expected<SignIn, StoreError> sign_in(const Credential& credential);

  // verify_password returns the account of `email` when `password` is its password (a hash made
  // at an older cost is replaced on the way). Errors: BadCredentials; Internal.
  [[nodiscard]] std::expected<Account, StoreError> verify_password(std::string_view email, std::string_view password);

  // verify_photo returns the account of `email` when `photo_hash` (64 hex digits) differs from
  // its registered hash in at most `photo_tolerance_bits` bits. Errors: BadCredentials; Internal.
  [[nodiscard]] std::expected<Account, StoreError> verify_photo(std::string_view email, std::string_view photo_hash);

  // issue_token makes a new session token for `account`, valid `token_ttl_secs`; beyond
  // `max_tokens_per_account` the account's oldest tokens are dropped. When the disk is full the
  // reserve is given up to record it. Errors: NoSuchUser; InsufficientStorage (507) when even
  // that is not enough; Internal.
  [[nodiscard]] std::expected<IssuedToken, StoreError> issue_token(const Account& account);

  // verify_token returns the account of a token that is known and not expired (an expired one
  // is deleted). Errors: BadToken; Internal.
  [[nodiscard]] std::expected<Account, StoreError> verify_token(std::string_view token);

  // revoke_token forgets a token; unknown tokens are ignored.
  [[nodiscard]] std::expected<void, StoreError> revoke_token(std::string_view token);

  // set_password changes the signed-in account's password and revokes its tokens except
  // `keep_token` (the session's own, so only other sessions must sign in again).
  // Errors: InvalidPassword (400), NoSuchUser (404), Internal.
  [[nodiscard]] std::expected<void, StoreError> set_password(const Account& self, std::string_view password,
                                                             std::optional<std::string_view> keep_token = std::nullopt);

  // set_photo registers the signed-in account's recovery-photo hash. Errors: InvalidPhotoHash
  // (400: not 64 hex digits, or fewer than `photo_min_bits` ones or zeros), NoSuchUser, Internal.
  [[nodiscard]] std::expected<void, StoreError> set_photo(const Account& self, std::string_view photo_hash);

  // Administration. Each fails with NotAdmin (403) unless `actor` is an administrator now, and
  // with NoSuchUser (404) for an unknown `name`.

  // admin_create: as create.
  [[nodiscard]] std::expected<UserRecord, StoreError> admin_create(const Account& actor, const NewAccount& account);
  // list_users lists every user, by name.
  [[nodiscard]] std::expected<std::vector<UserRecord>, StoreError> list_users(const Account& actor);
  // delete_user deletes a user and everything of theirs (see above). LastAdmin (409).
  [[nodiscard]] std::expected<void, StoreError> delete_user(const Account& actor, std::string_view name);
  // set_admin grants or withdraws the administrator role. LastAdmin (409) for the last one.
  [[nodiscard]] std::expected<UserRecord, StoreError> set_admin(const Account& actor, std::string_view name,
                                                                bool admin);
  // set_credentials changes the e-mail and/or the password (absent: unchanged); a new password
  // revokes all the user's tokens. InvalidEmail, InvalidPassword (400), EmailTaken (409).
  [[nodiscard]] std::expected<UserRecord, StoreError> set_credentials(const Account& actor, std::string_view name,
                                                                      std::optional<std::string_view> email,
                                                                      std::optional<std::string_view> password);
  // regenerate gives the user a new S3 access key.
  [[nodiscard]] std::expected<UserRecord, StoreError> regenerate(const Account& actor, std::string_view name);
  // set_quota sets the bytes of objects the user may keep (0: no limit); what is kept already
  // stays, but nothing may grow while the use is above the quota. InvalidRequest (400) above
  // MAX_QUOTA.
  [[nodiscard]] std::expected<UserRecord, StoreError> set_quota(const Account& actor, std::string_view name,
                                                                std::uint64_t quota);

 private:
  std::expected<UserRecord, StoreError> insert(const Account* actor, const NewAccount& account);
  // check_admin checks the actor's role in a transaction of its own, before any costly work.
  std::expected<void, StoreError> check_admin(const Account& actor);

  Database& db_;
  const StoreOptions& options_;
  Clock clock_;
  const PhotoSeal& photo_seal_;
  DiskReserve& reserve_;
  PasswordHasher hasher_;
};

}  // namespace kelvo::server
