/*
 * Keeps the accounts table and its session tokens: creating accounts, signing in by token,
 * password or recovery photo, changing the signed-in account's password and photo, and
 * administration. Each operation runs in one db_.read or db_.write transaction, and slow work such
 * as password hashing and photo sealing is done before the write opens. Administration calls check
 * the actor with require_admin inside that same transaction; those that hash first also call
 * check_admin beforehand. A password or photo sign-in ends in issue_token, which stores only the
 * SHA-256 digest of the new token and prunes the account's oldest ones.
 */
#include "server/store/accounts.h"

#include "server/store/account_rows.h"
#include "server/store/naming.h"
#include "server/store/object_rows.h"
#include "server/store/quota.h"
#include "server/store/recovery_photo.h"
#include "server/store/retained_rows.h"
#include "server/store/secret.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

template <class T>
using Result = std::expected<T, StoreError>;

// Both failures carry an empty detail, so the error holds nothing of what was presented.
StoreError bad_credentials() { return {Kind::BadCredentials, ""}; }
StoreError bad_token() { return {Kind::BadToken, ""}; }

// E-mail addresses match without regard to ASCII case. SQLite's column compares that way
// (COLLATE NOCASE); PostgreSQL keeps the address as bytes and compares kelvo_nocase() of it,
// which its unique index covers (schema.cpp).
constexpr EngineSql EMAIL_SIGN_IN = {
    "SELECT name, email, admin, password_hash, photo_sealed FROM accounts WHERE email = ?1",
    "SELECT name, email, admin, password_hash, photo_sealed FROM accounts WHERE kelvo_nocase(email) = "
    "kelvo_nocase(?1)"};
constexpr EngineSql EMAIL_TAKEN = {"SELECT 1 FROM accounts WHERE email = ?1",
                                   "SELECT 1 FROM accounts WHERE kelvo_nocase(email) = kelvo_nocase(?1)"};
// The user's own row is left out, so giving an account its current address again, even in other
// letter case, is not EmailTaken.
constexpr EngineSql EMAIL_TAKEN_BY_ANOTHER = {
    "SELECT 1 FROM accounts WHERE email = ?1 AND name <> ?2",
    "SELECT 1 FROM accounts WHERE kelvo_nocase(email) = kelvo_nocase(?1) AND name <> ?2"};

// Tokens are 256 bits written as 64 hex digits; anything else cannot be one.
constexpr std::size_t TOKEN_HEX_DIGITS = 64;

// The access key is "KV" plus random_text over A–Z and 2–7 with a count of 18; insert and
// regenerate both use it.
std::string new_access_key() { return "KV" + random_text("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 18); }

// users reads UserRecords from the accounts table; `rest` is the query's WHERE and ORDER BY.
template <class... Params>
Result<std::vector<UserRecord>> users(SqlConnection& db, std::string_view rest, const Params&... params) {
  // The selected columns must stay in the order of the all<> types, which follow UserRecord's
  // members.
  const std::string sql = "SELECT name, email, admin, s3_access_key, used, quota FROM accounts " + std::string(rest);
  return all<UserRecord, std::string, std::string, bool, std::string, std::uint64_t, std::uint64_t>(db, sql, params...);
}

// load_user reads one user's record; NoSuchUser when absent.
Result<UserRecord> load_user(SqlConnection& db, std::string_view name) {
  auto found = users(db, "WHERE name = ?1", name);
  if (!found) return std::unexpected(found.error());
  // An empty result is not a query failure, so it is turned into NoSuchUser here, named by the
  // requested name.
  if (found->empty()) return std::unexpected(StoreError{Kind::NoSuchUser, std::string(name)});
  return std::move(found->front());
}

// require_admin checks the actor's role as the database has it now.
Result<void> require_admin(SqlConnection& db, const Account& actor) {
  // A deleted actor has no row, and value_or(false) makes that NotAdmin, just like a withdrawn
  // role.
  auto admin = one<bool>(db, "SELECT admin FROM accounts WHERE name = ?1", actor.name);
  if (!admin) return std::unexpected(admin.error());
  if (!admin->value_or(false)) return std::unexpected(StoreError{Kind::NotAdmin, ""});
  return {};
}

// check_not_last_admin refuses to take the role from `user` when it is the only administrator.
Result<void> check_not_last_admin(SqlConnection& db, const UserRecord& user) {
  auto admins = one<std::int64_t>(db, "SELECT count(*) FROM accounts WHERE admin = 1");
  if (!admins) return std::unexpected(admins.error());
  // Callers ask this only about a user who is an administrator, so a count of 1 means that user is
  // the last one.
  if (admins->value_or(0) <= 1) return std::unexpected(StoreError{Kind::LastAdmin, user.name});
  return {};
}

// Credentials row of one e-mail address, for sign-in.
struct Stored {
  Account account;
  std::string password_hash;
  // Empty when no recovery photo was registered; verify_photo then refuses.
  std::optional<std::vector<std::uint8_t>> photo_sealed;
};

Result<std::optional<Stored>> load_by_email(Database& database, std::string_view email) {
  using Row = std::tuple<std::string, std::string, bool, std::string, std::optional<std::vector<std::uint8_t>>>;
  // Runs in a read transaction of its own, with engine-specific SQL so the e-mail matches
  // regardless of ASCII case.
  auto row = database.read([&](SqlConnection& db) { return one<Row>(db, sql_for(db, EMAIL_SIGN_IN), email); });
  if (!row) return std::unexpected(row.error());
  // An unknown e-mail is an empty optional, not an error; each caller decides how to fail.
  if (!*row) return std::optional<Stored>();
  auto& [name, address, admin, password_hash, photo_sealed] = **row;
  return Stored{{std::move(name), std::move(address), admin}, std::move(password_hash), std::move(photo_sealed)};
}

std::optional<StoreError> check_quota_value(std::uint64_t quota) {
  if (quota > MAX_QUOTA) return StoreError{Kind::InvalidRequest, "quota above " + std::to_string(MAX_QUOTA) + " bytes"};
  return std::nullopt;
}

Result<void> revoke_all_but(SqlConnection& db, std::string_view name, std::optional<std::string_view> keep_token) {
  // IS DISTINCT FROM also holds against NULL. With no keep_token, ?2 is NULL and every token of
  // the account goes; with one, every token except the row holding its digest goes.
  constexpr std::string_view sql = "DELETE FROM tokens WHERE account = ?1 AND hash IS DISTINCT FROM ?2";
  if (keep_token) return run(db, sql, name, sha256(*keep_token));
  return run(db, sql, name, std::nullopt);
}

}  // namespace

// db, options, photo_seal and reserve are kept by reference and must outlive this object; the
// hasher takes its cost from options at construction.
Accounts::Accounts(Database& db, const StoreOptions& options, Clock clock, const PhotoSeal& photo_seal,
                   DiskReserve& reserve)
    : db_(db),
      options_(options),
      clock_(std::move(clock)),
      photo_seal_(photo_seal),
      reserve_(reserve),
      hasher_(options.password_cost) {}

std::expected<void, StoreError> Accounts::check_admin(const Account& actor) {
  return db_.read([&](SqlConnection& db) { return require_admin(db, actor); });
}

// ---- creation ----

std::expected<UserRecord, StoreError> Accounts::create(const NewAccount& account) { return insert(nullptr, account); }

// The role is checked here before insert hashes the password, and checked again by insert inside
// the write.
std::expected<UserRecord, StoreError> Accounts::admin_create(const Account& actor, const NewAccount& account) {
  STORE_TRY(check_admin(actor));
  return insert(&actor, account);
}

std::expected<UserRecord, StoreError> Accounts::insert(const Account* actor, const NewAccount& account) {
  // Only the first 100 characters of a bad name go into the error detail.
  if (!is_account_name(account.name))
    return std::unexpected(StoreError{Kind::InvalidName, account.name.substr(0, 100)});
  // Every validation runs before hashing and before the write, so a malformed request costs
  // neither.
  if (!is_email(account.email)) return std::unexpected(StoreError{Kind::InvalidEmail, ""});
  if (auto bad = check_password(account.password)) return std::unexpected(*bad);
  if (auto bad = check_quota_value(account.quota)) return std::unexpected(*bad);
  // Hash before taking the write lock: it is the slow part.
  auto hash = hasher_.hash(account.password);
  if (!hash) return std::unexpected(internal_error("password hashing ran out of memory"));
  // The creation time is read once, before the transaction.
  const std::int64_t now = clock_();
  return db_.write([&](SqlConnection& db) -> Result<UserRecord> {
    if (actor != nullptr) STORE_TRY(require_admin(db, *actor));
    // A name is refused when it is an account or an already bound bucket, since an account's name
    // is also its home bucket.
    for (const char* sql : {"SELECT 1 FROM accounts WHERE name = ?1", "SELECT 1 FROM bindings WHERE bucket = ?1"}) {
      auto taken = exists(db, sql, account.name);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return std::unexpected(StoreError{Kind::UserExists, account.name});
    }
    // The uniqueness checks and the insert run in the same write transaction, so the name and
    // e-mail are checked against the rows the insert then joins.
    auto email_taken = exists(db, sql_for(db, EMAIL_TAKEN), account.email);
    if (!email_taken) return std::unexpected(email_taken.error());
    if (*email_taken) return std::unexpected(StoreError{Kind::EmailTaken, ""});
    // A new account starts with zero bytes used and a fresh access key; the record is returned as
    // built, not read back.
    UserRecord record{account.name, account.email, account.admin, new_access_key(), 0, account.quota};
    STORE_TRY(run(db,
                  "INSERT INTO accounts (name, email, password_hash, admin, s3_access_key, created_at, quota) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                  record.name, record.email, *hash, record.admin, record.s3_access_key, now, record.quota));
    return record;
  });
}

// ---- sign-in ----

std::expected<SignIn, StoreError> Accounts::sign_in(std::span<const std::uint8_t> auth) {
  auto credential = parse_credential(auth);
  if (!credential) return std::unexpected(bad_credentials());
  return sign_in(*credential);
}

std::expected<SignIn, StoreError> Accounts::sign_in(const Credential& credential) {
  if (auto* token = std::get_if<TokenCredential>(&credential)) {
    // A token of the wrong length is refused before any database work.
    if (token->token.size() != TOKEN_HEX_DIGITS) return std::unexpected(bad_token());
    const std::int64_t now = clock_();
    bool expired = false;
    auto session = db_.read([&](SqlConnection& db) -> Result<SignIn> {
      auto row = one<std::tuple<std::string, std::string, bool, std::int64_t>>(
          db,
          "SELECT a.name, a.email, a.admin, t.expires_at FROM tokens t JOIN accounts a ON a.name = t.account "
          "WHERE t.hash = ?1",
          sha256(token->token));
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(bad_token());
      auto& [name, email, admin, expires_at] = **row;
      // An expires_at equal to now counts as expired: with now at 1000, a token expiring at 1000
      // gets BadToken.
      expired = expires_at <= now;
      if (expired) return std::unexpected(bad_token());
      return SignIn{{std::move(name), std::move(email), admin}, {token->token, expires_at}};
    });
    // The expired row is deleted only after the read has ended, in a write of its own whose result
    // is ignored, so the caller still sees BadToken.
    if (expired) (void)revoke_token(token->token);
    return session;
  }
  // The result starts as BadCredentials, so a credential of any other kind fails the same way.
  std::expected<Account, StoreError> account = std::unexpected(bad_credentials());
  if (auto* password = std::get_if<PasswordCredential>(&credential)) {
    account = verify_password(password->email, password->password);
  } else if (auto* photo = std::get_if<PhotoCredential>(&credential)) {
    account = verify_photo(photo->email, photo->photo_hash);
  }
  if (!account) return std::unexpected(account.error());
  // A token is issued only after the credential has been verified, and a failure to issue it fails
  // the whole sign-in.
  auto token = issue_token(*account);
  if (!token) return std::unexpected(token.error());
  return SignIn{std::move(*account), std::move(*token)};
}

std::expected<Account, StoreError> Accounts::verify_password(std::string_view email, std::string_view password) {
  // Over-long input is refused before the lookup.
  if (password.size() > 1024 || email.size() > 254) return std::unexpected(bad_credentials());
  auto stored = load_by_email(db_, email);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    // An unknown e-mail still hands the password to hasher_.waste before failing, in keeping with
    // every sign-in failure taking the time of a password check.
    hasher_.waste(password);
    return std::unexpected(bad_credentials());
  }
  if (!hasher_.verify((*stored)->password_hash, password)) return std::unexpected(bad_credentials());
  if (hasher_.needs_rehash((*stored)->password_hash)) {
    // Best effort: the sign-in stands even if the upgrade of the hash fails.
    if (auto fresh = hasher_.hash(password)) {
      (void)db_.write([&](SqlConnection& db) {
        // The update applies only while the stored hash is still the one just verified, so a
        // password changed meanwhile is not overwritten by the upgrade.
        return run(db, "UPDATE accounts SET password_hash = ?2 WHERE name = ?1 AND password_hash = ?3",
                   (*stored)->account.name, *fresh, (*stored)->password_hash);
      });
    }
  }
  return std::move((*stored)->account);
}

std::expected<Account, StoreError> Accounts::verify_photo(std::string_view email, std::string_view photo_hash) {
  auto presented = parse_photo_hash(photo_hash);
  if (!presented || email.size() > 254) return std::unexpected(bad_credentials());
  auto stored = load_by_email(db_, email);
  if (!stored) return std::unexpected(stored.error());
  // No account and an account without a registered photo both give the same BadCredentials.
  if (!*stored || !(*stored)->photo_sealed) return std::unexpected(bad_credentials());
  // The sealed photo is opened with the account name, and the sign-in fails if it cannot be
  // opened.
  const std::optional<PhotoBits> registered = photo_seal_.unseal(*(*stored)->photo_sealed, (*stored)->account.name);
  // The tolerance is inclusive: with photo_tolerance_bits at 10, a distance of 10 passes and 11
  // fails.
  if (!registered || photo_distance(*presented, *registered) > options_.photo_tolerance_bits)
    return std::unexpected(bad_credentials());
  return std::move((*stored)->account);
}

// ---- tokens ----

std::expected<IssuedToken, StoreError> Accounts::issue_token(const Account& account) {
  // The expiry is clock_() plus token_ttl_secs, computed once. Only the token's SHA-256 digest is
  // stored, so the plain token exists only in the returned value.
  IssuedToken issued{random_hex(32), clock_() + options_.token_ttl_secs};
  auto store_token = [&] {
    return db_.write([&](SqlConnection& db) -> Result<void> {
      // The account is checked in the same write, so no token is stored for an account deleted
      // after its credential was verified.
      STORE_TRY(require_account(db, account.name));
      STORE_TRY(run(db, "INSERT INTO tokens (hash, account, expires_at) VALUES (?1, ?2, ?3)", sha256(issued.token),
                    account.name, issued.expires_at));
      // Keeps the max_tokens_per_account tokens that expire last: with a limit of 5, storing a 6th
      // deletes the one expiring soonest.
      return run(db,
                 "DELETE FROM tokens WHERE account = ?1 AND hash NOT IN "
                 "(SELECT hash FROM tokens WHERE account = ?1 ORDER BY expires_at DESC LIMIT ?2)",
                 account.name, options_.max_tokens_per_account);
    });
  };
  auto stored = store_token();
  // A full disk must not lock users out: the reserve makes room for this token.
  if (!stored && stored.error().kind == Kind::InsufficientStorage && reserve_.release()) stored = store_token();
  if (!stored) return std::unexpected(stored.error());
  return issued;
}

std::expected<Account, StoreError> Accounts::verify_token(std::string_view token) {
  // Going through sign_in means an expired token is deleted here too.
  auto session = sign_in(Credential{TokenCredential{std::string(token)}});
  if (!session) return std::unexpected(session.error());
  return std::move(session->account);
}

std::expected<void, StoreError> Accounts::revoke_token(std::string_view token) {
  // The token is matched by its digest, since only digests are stored.
  return db_.write([&](SqlConnection& db) { return run(db, "DELETE FROM tokens WHERE hash = ?1", sha256(token)); });
}

// ---- the account's own settings ----

std::expected<void, StoreError> Accounts::set_password(const Account& self, std::string_view password,
                                                       std::optional<std::string_view> keep_token) {
  // Validation and hashing happen before the write transaction opens.
  if (auto bad = check_password(password)) return std::unexpected(*bad);
  auto hash = hasher_.hash(password);
  if (!hash) return std::unexpected(internal_error("password hashing ran out of memory"));
  return db_.write([&](SqlConnection& db) -> Result<void> {
    STORE_TRY(run(db, "UPDATE accounts SET password_hash = ?2 WHERE name = ?1", self.name, *hash));
    // Zero changed rows is reported as NoSuchUser.
    if (db.changes() == 0) return std::unexpected(StoreError{Kind::NoSuchUser, self.name});
    return revoke_all_but(db, self.name, keep_token);
  });
}

std::expected<void, StoreError> Accounts::set_photo(const Account& self, std::string_view photo_hash) {
  auto bits = parse_photo_hash(photo_hash);
  if (!bits) return std::unexpected(StoreError{Kind::InvalidPhotoHash, "not 64 hexadecimal digits"});
  // Both the ones and the zeros of the 256 bits must reach photo_min_bits. With 64, a hash with 40
  // ones is refused, and so is one with 230 ones and therefore 26 zeros.
  const unsigned set = ones(*bits);
  if (set < options_.photo_min_bits || 256 - set < options_.photo_min_bits)
    return std::unexpected(StoreError{Kind::InvalidPhotoHash, "image too uniform to serve as a credential"});
  // The hash is sealed with the account name before the write, matching the unseal in
  // verify_photo.
  const std::vector<std::uint8_t> sealed = photo_seal_.seal(*bits, self.name);
  return db_.write([&](SqlConnection& db) -> Result<void> {
    STORE_TRY(run(db, "UPDATE accounts SET photo_sealed = ?2 WHERE name = ?1", self.name, sealed));
    if (db.changes() == 0) return std::unexpected(StoreError{Kind::NoSuchUser, self.name});
    return {};
  });
}

// ---- administration ----

std::expected<std::vector<UserRecord>, StoreError> Accounts::list_users(const Account& actor) {
  // This runs only in a read transaction, since listing changes nothing.
  return db_.read([&](SqlConnection& db) -> Result<std::vector<UserRecord>> {
    STORE_TRY(require_admin(db, actor));
    return users(db, "ORDER BY name");
  });
}

// The order inside one write is: role check, lookup, last-admin check, purge_account, the objects
// under the home prefix, and finally the account row. A failed step stops the ones after it.
std::expected<void, StoreError> Accounts::delete_user(const Account& actor, std::string_view name) {
  // One timestamp is passed to both purge steps.
  const std::int64_t now = clock_();
  return db_.write([&](SqlConnection& db) -> Result<void> {
    STORE_TRY(require_admin(db, actor));
    auto user = load_user(db, name);
    if (!user) return std::unexpected(user.error());
    if (user->admin) STORE_TRY(check_not_last_admin(db, *user));
    STORE_TRY(purge_account(db, user->name, now));
    STORE_TRY(drop_objects_under(db, user->name + "/", now));
    // Tokens, chunk ownership, links, bindings and the page go with the account (ON DELETE CASCADE).
    return run(db, "DELETE FROM accounts WHERE name = ?1", name);
  });
}

std::expected<UserRecord, StoreError> Accounts::set_admin(const Account& actor, std::string_view name, bool admin) {
  return db_.write([&](SqlConnection& db) -> Result<UserRecord> {
    STORE_TRY(require_admin(db, actor));
    auto user = load_user(db, name);
    if (!user) return user;
    // Only taking the role from a current administrator consults the count; granting it, or
    // withdrawing it from a non-administrator, does not.
    if (user->admin && !admin) STORE_TRY(check_not_last_admin(db, *user));
    STORE_TRY(run(db, "UPDATE accounts SET admin = ?2 WHERE name = ?1", name, admin));
    // The returned record is updated in memory instead of being read back.
    user->admin = admin;
    return user;
  });
}

std::expected<UserRecord, StoreError> Accounts::set_credentials(const Account& actor, std::string_view name,
                                                                std::optional<std::string_view> email,
                                                                std::optional<std::string_view> password) {
  // A non-administrator is turned away here before anything is hashed; the role is checked again
  // inside the write.
  STORE_TRY(check_admin(actor));
  if (email && !is_email(*email)) return std::unexpected(StoreError{Kind::InvalidEmail, ""});
  std::optional<std::string> hash;
  if (password) {
    if (auto bad = check_password(*password)) return std::unexpected(*bad);
    hash = hasher_.hash(*password);
    if (!hash) return std::unexpected(internal_error("password hashing ran out of memory"));
  }
  return db_.write([&](SqlConnection& db) -> Result<UserRecord> {
    STORE_TRY(require_admin(db, actor));
    auto user = load_user(db, name);
    if (!user) return user;
    if (email) {
      // The user's own row is excluded, so keeping the current address is not EmailTaken.
      auto taken = exists(db, sql_for(db, EMAIL_TAKEN_BY_ANOTHER), *email, name);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return std::unexpected(StoreError{Kind::EmailTaken, ""});
      STORE_TRY(run(db, "UPDATE accounts SET email = ?2 WHERE name = ?1", name, *email));
      user->email = std::string(*email);
    }
    if (hash) {
      STORE_TRY(run(db, "UPDATE accounts SET password_hash = ?2 WHERE name = ?1", name, *hash));
      // A new password set by an administrator revokes every token of the user, keeping none.
      STORE_TRY(revoke_all_but(db, name, std::nullopt));
    }
    return user;
  });
}

std::expected<UserRecord, StoreError> Accounts::set_quota(const Account& actor, std::string_view name,
                                                          std::uint64_t quota) {
  return db_.write([&](SqlConnection& db) -> Result<UserRecord> {
    STORE_TRY(require_admin(db, actor));
    // The quota is checked after the role, so a non-administrator gets NotAdmin whatever the
    // value.
    if (auto bad = check_quota_value(quota)) return std::unexpected(*bad);
    auto user = load_user(db, name);
    if (!user) return user;
    STORE_TRY(run(db, "UPDATE accounts SET quota = ?2 WHERE name = ?1", name, quota));
    user->quota = quota;
    return user;
  });
}

std::expected<UserRecord, StoreError> Accounts::regenerate(const Account& actor, std::string_view name) {
  return db_.write([&](SqlConnection& db) -> Result<UserRecord> {
    STORE_TRY(require_admin(db, actor));
    auto user = load_user(db, name);
    if (!user) return user;
    // The new key is generated before the update and returned in the record.
    user->s3_access_key = new_access_key();
    STORE_TRY(run(db, "UPDATE accounts SET s3_access_key = ?2 WHERE name = ?1", name, user->s3_access_key));
    return user;
  });
}

}  // namespace kelvo::server
