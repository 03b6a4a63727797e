#include "server/store/accounts.h"

#include "server/store/naming.h"
#include "server/store/object_rows.h"
#include "server/store/recovery_photo.h"
#include "server/store/secret.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

template <class T>
using Result = std::expected<T, StoreError>;

StoreError bad_credentials() { return {Kind::BadCredentials, ""}; }
StoreError bad_token() { return {Kind::BadToken, ""}; }

// Tokens are 256 bits written as 64 hex digits; anything else cannot be one.
constexpr std::size_t TOKEN_HEX_DIGITS = 64;

std::string new_access_key() { return "KV" + random_text("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 18); }

// exists runs a query with one text parameter and tells whether it yields a row.
Result<bool> exists(SqliteDb& c, std::string_view sql, std::string_view value) {
  auto q = c.query(sql);
  if (!q) return std::unexpected(q.error());
  q->bind(1, value);
  return q->next();
}

// load_user reads one user's record; NoSuchUser when absent.
Result<UserRecord> load_user(SqliteDb& c, std::string_view name) {
  auto q = c.query("SELECT name, email, admin, s3_access_key FROM accounts WHERE name = ?1");
  if (!q) return std::unexpected(q.error());
  q->bind(1, name);
  auto row = q->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError{Kind::NoSuchUser, std::string(name)});
  return UserRecord{q->text(0), q->text(1), q->int64(2) != 0, q->text(3)};
}

// require_admin checks the actor's role as the database has it now.
Result<void> require_admin(SqliteDb& c, const Account& actor) {
  auto q = c.query("SELECT admin FROM accounts WHERE name = ?1");
  if (!q) return std::unexpected(q.error());
  q->bind(1, actor.name);
  auto row = q->next();
  if (!row) return std::unexpected(row.error());
  if (!*row || q->int64(0) == 0) return std::unexpected(StoreError{Kind::NotAdmin, ""});
  return {};
}

Result<std::int64_t> admin_count(SqliteDb& c) {
  auto q = c.query("SELECT count(*) FROM accounts WHERE admin = 1");
  if (!q) return std::unexpected(q.error());
  auto row = q->next();
  if (!row) return std::unexpected(row.error());
  return q->int64(0);
}

// Credentials row of one e-mail address, for sign-in.
struct Stored {
  Account account;
  std::string password_hash;
  std::optional<std::string> photo_hash;
};

Result<std::optional<Stored>> load_by_email(Database& db, std::string_view email) {
  return db.read([&](SqliteDb& c) -> Result<std::optional<Stored>> {
    auto q = c.query("SELECT name, email, admin, password_hash, photo_hash FROM accounts WHERE email = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, email);
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Stored>();
    Stored s{{q->text(0), q->text(1), q->int64(2) != 0}, q->text(3), std::nullopt};
    if (!q->is_null(4)) s.photo_hash = q->text(4);
    return std::optional<Stored>(std::move(s));
  });
}

Result<void> revoke_all_but(SqliteDb& c, std::string_view name, std::optional<std::string_view> keep_token) {
  auto q = c.query("DELETE FROM tokens WHERE account = ?1 AND hash IS NOT ?2");
  if (!q) return std::unexpected(q.error());
  q->bind(1, name);
  if (keep_token) {
    q->bind_blob(2, sha256(*keep_token));
  } else {
    q->bind_null(2);
  }
  return q->run();
}

}  // namespace

Accounts::Accounts(Database& db, const StoreOptions& options, Clock clock)
    : db_(db), options_(options), clock_(std::move(clock)), hasher_(options.password_cost) {}

// ---- creation ----

std::expected<UserRecord, StoreError> Accounts::create(const NewAccount& account) { return insert(nullptr, account); }

std::expected<UserRecord, StoreError> Accounts::admin_create(const Account& actor, const NewAccount& account) {
  return insert(&actor, account);
}

std::expected<UserRecord, StoreError> Accounts::insert(const Account* actor, const NewAccount& account) {
  if (!is_account_name(account.name)) return std::unexpected(StoreError{Kind::InvalidName, account.name.substr(0, 100)});
  if (!is_email(account.email)) return std::unexpected(StoreError{Kind::InvalidEmail, ""});
  if (auto bad = check_password(account.password)) return std::unexpected(*bad);
  // Hash before taking the write lock: it is the slow part.
  auto hash = hasher_.hash(account.password);
  if (!hash) return std::unexpected(internal_error("password hashing ran out of memory"));
  const std::int64_t now = clock_();
  return db_.write([&](SqliteDb& c) -> Result<UserRecord> {
    if (actor != nullptr) {
      if (auto allowed = require_admin(c, *actor); !allowed) return std::unexpected(allowed.error());
    }
    for (const char* sql : {"SELECT 1 FROM accounts WHERE name = ?1", "SELECT 1 FROM bindings WHERE bucket = ?1"}) {
      auto taken = exists(c, sql, account.name);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return std::unexpected(StoreError{Kind::UserExists, account.name});
    }
    auto email_taken = exists(c, "SELECT 1 FROM accounts WHERE email = ?1", account.email);
    if (!email_taken) return std::unexpected(email_taken.error());
    if (*email_taken) return std::unexpected(StoreError{Kind::EmailTaken, ""});
    auto q = c.query(
        "INSERT INTO accounts (name, email, password_hash, admin, photo_hash, s3_access_key, created_at) "
        "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6)");
    if (!q) return std::unexpected(q.error());
    UserRecord record{account.name, account.email, account.admin, new_access_key()};
    q->bind(1, record.name).bind(2, record.email).bind(3, *hash).bind(4, std::int64_t{record.admin}).bind(5, record.s3_access_key).bind(6, now);
    if (auto done = q->run(); !done) return std::unexpected(done.error());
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
    if (token->token.size() != TOKEN_HEX_DIGITS) return std::unexpected(bad_token());
    const std::int64_t now = clock_();
    bool expired = false;
    auto session = db_.read([&](SqliteDb& c) -> Result<SignIn> {
      auto q = c.query(
          "SELECT a.name, a.email, a.admin, t.expires_at FROM tokens t JOIN accounts a ON a.name = t.account "
          "WHERE t.hash = ?1");
      if (!q) return std::unexpected(q.error());
      q->bind_blob(1, sha256(token->token));
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(bad_token());
      expired = q->int64(3) <= now;
      if (expired) return std::unexpected(bad_token());
      return SignIn{{q->text(0), q->text(1), q->int64(2) != 0}, {token->token, q->int64(3)}};
    });
    if (expired) (void)revoke_token(token->token);
    return session;
  }
  std::expected<Account, StoreError> account = std::unexpected(bad_credentials());
  if (auto* password = std::get_if<PasswordCredential>(&credential)) {
    account = verify_password(password->email, password->password);
  } else if (auto* photo = std::get_if<PhotoCredential>(&credential)) {
    account = verify_photo(photo->email, photo->photo_hash);
  }
  if (!account) return std::unexpected(account.error());
  auto token = issue_token(*account);
  if (!token) return std::unexpected(token.error());
  return SignIn{std::move(*account), std::move(*token)};
}

std::expected<Account, StoreError> Accounts::verify_password(std::string_view email, std::string_view password) {
  if (password.size() > 1024 || email.size() > 254) return std::unexpected(bad_credentials());
  auto stored = load_by_email(db_, email);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    hasher_.waste(password);
    return std::unexpected(bad_credentials());
  }
  if (!hasher_.verify((*stored)->password_hash, password)) return std::unexpected(bad_credentials());
  if (hasher_.needs_rehash((*stored)->password_hash)) {
    // Best effort: the sign-in stands even if the upgrade of the hash fails.
    if (auto fresh = hasher_.hash(password)) {
      (void)db_.write([&](SqliteDb& c) -> Result<void> {
        auto q = c.query("UPDATE accounts SET password_hash = ?2 WHERE name = ?1 AND password_hash = ?3");
        if (!q) return std::unexpected(q.error());
        q->bind(1, (*stored)->account.name).bind(2, *fresh).bind(3, (*stored)->password_hash);
        return q->run();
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
  if (!*stored || !(*stored)->photo_hash) return std::unexpected(bad_credentials());
  auto registered = parse_photo_hash(*(*stored)->photo_hash);
  if (!registered || photo_distance(*presented, *registered) > options_.photo_tolerance_bits)
    return std::unexpected(bad_credentials());
  return std::move((*stored)->account);
}

// ---- tokens ----

std::expected<IssuedToken, StoreError> Accounts::issue_token(const Account& account) {
  IssuedToken issued{random_hex(32), clock_() + options_.token_ttl_secs};
  auto stored = db_.write([&](SqliteDb& c) -> Result<void> {
    auto live = exists(c, "SELECT 1 FROM accounts WHERE name = ?1", account.name);
    if (!live) return std::unexpected(live.error());
    if (!*live) return std::unexpected(StoreError{Kind::NoSuchUser, account.name});
    auto q = c.query("INSERT INTO tokens (hash, account, expires_at) VALUES (?1, ?2, ?3)");
    if (!q) return std::unexpected(q.error());
    q->bind_blob(1, sha256(issued.token)).bind(2, account.name).bind(3, issued.expires_at);
    if (auto done = q->run(); !done) return done;
    auto prune = c.query(
        "DELETE FROM tokens WHERE account = ?1 AND hash NOT IN "
        "(SELECT hash FROM tokens WHERE account = ?1 ORDER BY expires_at DESC LIMIT ?2)");
    if (!prune) return std::unexpected(prune.error());
    prune->bind(1, account.name).bind(2, static_cast<std::int64_t>(options_.max_tokens_per_account));
    return prune->run();
  });
  if (!stored) return std::unexpected(stored.error());
  return issued;
}

std::expected<Account, StoreError> Accounts::verify_token(std::string_view token) {
  auto session = sign_in(Credential{TokenCredential{std::string(token)}});
  if (!session) return std::unexpected(session.error());
  return std::move(session->account);
}

std::expected<void, StoreError> Accounts::revoke_token(std::string_view token) {
  return db_.write([&](SqliteDb& c) -> Result<void> {
    auto q = c.query("DELETE FROM tokens WHERE hash = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind_blob(1, sha256(token));
    return q->run();
  });
}

// ---- the account's own settings ----

std::expected<void, StoreError> Accounts::set_password(const Account& self, std::string_view password,
                                                       std::optional<std::string_view> keep_token) {
  if (auto bad = check_password(password)) return std::unexpected(*bad);
  auto hash = hasher_.hash(password);
  if (!hash) return std::unexpected(internal_error("password hashing ran out of memory"));
  return db_.write([&](SqliteDb& c) -> Result<void> {
    auto q = c.query("UPDATE accounts SET password_hash = ?2 WHERE name = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, self.name).bind(2, *hash);
    if (auto done = q->run(); !done) return done;
    if (c.changes() == 0) return std::unexpected(StoreError{Kind::NoSuchUser, self.name});
    return revoke_all_but(c, self.name, keep_token);
  });
}

std::expected<void, StoreError> Accounts::set_photo(const Account& self, std::string_view photo_hash) {
  auto bits = parse_photo_hash(photo_hash);
  if (!bits) return std::unexpected(StoreError{Kind::InvalidPhotoHash, "not 64 hexadecimal digits"});
  const unsigned set = ones(*bits);
  if (set < options_.photo_min_bits || 256 - set < options_.photo_min_bits)
    return std::unexpected(StoreError{Kind::InvalidPhotoHash, "image too uniform to serve as a credential"});
  const std::string normalized = to_hex(*bits);
  return db_.write([&](SqliteDb& c) -> Result<void> {
    auto q = c.query("UPDATE accounts SET photo_hash = ?2 WHERE name = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, self.name).bind(2, normalized);
    if (auto done = q->run(); !done) return done;
    if (c.changes() == 0) return std::unexpected(StoreError{Kind::NoSuchUser, self.name});
    return {};
  });
}

// ---- administration ----

std::expected<std::vector<UserRecord>, StoreError> Accounts::list_users(const Account& actor) {
  return db_.read([&](SqliteDb& c) -> Result<std::vector<UserRecord>> {
    if (auto allowed = require_admin(c, actor); !allowed) return std::unexpected(allowed.error());
    auto q = c.query("SELECT name, email, admin, s3_access_key FROM accounts ORDER BY name");
    if (!q) return std::unexpected(q.error());
    std::vector<UserRecord> users;
    for (;;) {
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return users;
      users.push_back({q->text(0), q->text(1), q->int64(2) != 0, q->text(3)});
    }
  });
}

std::expected<void, StoreError> Accounts::delete_user(const Account& actor, std::string_view name) {
  const std::int64_t now = clock_();
  return db_.write([&](SqliteDb& c) -> Result<void> {
    if (auto allowed = require_admin(c, actor); !allowed) return std::unexpected(allowed.error());
    auto user = load_user(c, name);
    if (!user) return std::unexpected(user.error());
    if (user->admin) {
      auto admins = admin_count(c);
      if (!admins) return std::unexpected(admins.error());
      if (*admins <= 1) return std::unexpected(StoreError{Kind::LastAdmin, user->name});
    }
    if (auto dropped = drop_objects_under(c, user->name + "/", now); !dropped) return std::unexpected(dropped.error());
    // Tokens, chunk ownership, links, bindings and the page go with the account (ON DELETE CASCADE).
    auto q = c.query("DELETE FROM accounts WHERE name = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, name);
    return q->run();
  });
}

std::expected<UserRecord, StoreError> Accounts::set_admin(const Account& actor, std::string_view name, bool admin) {
  return db_.write([&](SqliteDb& c) -> Result<UserRecord> {
    if (auto allowed = require_admin(c, actor); !allowed) return std::unexpected(allowed.error());
    auto user = load_user(c, name);
    if (!user) return user;
    if (user->admin && !admin) {
      auto admins = admin_count(c);
      if (!admins) return std::unexpected(admins.error());
      if (*admins <= 1) return std::unexpected(StoreError{Kind::LastAdmin, user->name});
    }
    auto q = c.query("UPDATE accounts SET admin = ?2 WHERE name = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, name).bind(2, std::int64_t{admin});
    if (auto done = q->run(); !done) return std::unexpected(done.error());
    user->admin = admin;
    return user;
  });
}

std::expected<UserRecord, StoreError> Accounts::set_credentials(const Account& actor, std::string_view name,
                                                                std::optional<std::string_view> email,
                                                                std::optional<std::string_view> password) {
  if (email && !is_email(*email)) return std::unexpected(StoreError{Kind::InvalidEmail, ""});
  std::optional<std::string> hash;
  if (password) {
    if (auto bad = check_password(*password)) return std::unexpected(*bad);
    hash = hasher_.hash(*password);
    if (!hash) return std::unexpected(internal_error("password hashing ran out of memory"));
  }
  return db_.write([&](SqliteDb& c) -> Result<UserRecord> {
    if (auto allowed = require_admin(c, actor); !allowed) return std::unexpected(allowed.error());
    auto user = load_user(c, name);
    if (!user) return user;
    if (email) {
      auto q = c.query("SELECT 1 FROM accounts WHERE email = ?1 AND name <> ?2");
      if (!q) return std::unexpected(q.error());
      q->bind(1, *email).bind(2, name);
      auto taken = q->next();
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return std::unexpected(StoreError{Kind::EmailTaken, ""});
      auto update = c.query("UPDATE accounts SET email = ?2 WHERE name = ?1");
      if (!update) return std::unexpected(update.error());
      update->bind(1, name).bind(2, *email);
      if (auto done = update->run(); !done) return std::unexpected(done.error());
      user->email = std::string(*email);
    }
    if (hash) {
      auto update = c.query("UPDATE accounts SET password_hash = ?2 WHERE name = ?1");
      if (!update) return std::unexpected(update.error());
      update->bind(1, name).bind(2, *hash);
      if (auto done = update->run(); !done) return std::unexpected(done.error());
      if (auto revoked = revoke_all_but(c, name, std::nullopt); !revoked) return std::unexpected(revoked.error());
    }
    return user;
  });
}

std::expected<UserRecord, StoreError> Accounts::regenerate(const Account& actor, std::string_view name) {
  return db_.write([&](SqliteDb& c) -> Result<UserRecord> {
    if (auto allowed = require_admin(c, actor); !allowed) return std::unexpected(allowed.error());
    auto user = load_user(c, name);
    if (!user) return user;
    user->s3_access_key = new_access_key();
    auto q = c.query("UPDATE accounts SET s3_access_key = ?2 WHERE name = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, name).bind(2, user->s3_access_key);
    if (auto done = q->run(); !done) return std::unexpected(done.error());
    return user;
  });
}

}  // namespace kelvo::server
