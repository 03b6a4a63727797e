/*
 * Exercises the account store through a store fixture: how raw sign-in bytes are parsed into
 * credentials, the rules for creating accounts, password and photo sign-in, token issue, expiry
 * and pruning, password changes and hash upgrades, and the operations reserved to administrators.
 * Each test starts from two accounts made in SetUp, an administrator and an ordinary user. The
 * clock is driven through now_ and the store's settings through options_, with reopen() called so
 * that changed options take effect. Helpers build credential bytes and photo hashes a chosen
 * number of bits away from a registered one.
 */
#include "server/store/accounts.h"

#include <gtest/gtest.h>

#include "server/store/recovery_photo.h"
#include "server/store/secret.h"
#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using testing::bytes_of;
using Kind = StoreError::Kind;

std::vector<std::uint8_t> blob(const std::string& form, const std::string& email, const std::string& secret) {
  std::string s = form;
  s += '\0';
  s += email;
  s += '\0';
  s += secret;
  return {s.begin(), s.end()};
}

// A registered photo hash with a balanced bit count, and a copy with the first `n` bits flipped.
const std::string PHOTO = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
// Parses the hex into bytes, toggles bits most significant first within each byte, then
// hex-encodes again. For n = 10, bits 0 to 7 flip all of the first byte and bits 8 and 9 flip the
// top two bits of the second, giving a hash exactly 10 bits away from the input.
std::string flipped(std::string hex, unsigned n) {
  auto bits = parse_photo_hash(hex).value();
  for (unsigned i = 0; i < n; ++i) bits[i / 8] ^= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return to_hex(bits);
}

// accounts() goes through store() on every call instead of keeping a reference, so after a
// reopen() it reaches the store as it then stands.
class AccountsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    root_ = make_account("root", true);
    ada_ = make_account("ada");
  }
  Accounts& accounts() { return store().accounts(); }
  Account root_, ada_;
};

// The form is chosen from the leading bytes: a NUL-separated login or photo blob, or otherwise a
// bare token. The word login with no NUL after it is therefore read as a token.
TEST(Credential, FormsAreToldApartByTheirFirstBytes) {
  auto login = parse_credential(blob("login", "a@b.ch", std::string("pa\0ss", 5)));
  ASSERT_TRUE(login.has_value());
  auto* password = std::get_if<PasswordCredential>(&*login);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->email, "a@b.ch");
  EXPECT_EQ(password->password, std::string("pa\0ss", 5)) << "the password runs to the end, NUL bytes included";

  auto photo = parse_credential(blob("photo", "a@b.ch", PHOTO));
  ASSERT_TRUE(photo.has_value());
  EXPECT_EQ(std::get<PhotoCredential>(*photo).photo_hash, PHOTO);

  const std::string token(64, 'f');
  EXPECT_EQ(std::get<TokenCredential>(parse_credential(bytes_of(token)).value()).token, token);
  EXPECT_TRUE(std::holds_alternative<TokenCredential>(parse_credential(bytes_of(std::string("login"))).value()));

  // Only two of the three fields are present because the separator before the secret is missing,
  // so parsing fails instead of falling back to a token.
  std::string unfinished = "login";
  unfinished += '\0';
  unfinished += "a@b.ch";
  EXPECT_FALSE(parse_credential(bytes_of(unfinished)).has_value());
}

// Each case breaks one rule, so the error kind shows which check fired. The cases mark an
// uppercase letter, a space, a slash, a leading dash, an empty name and a 64-character name as
// invalid, and reject passwords of 7 and of 1025 characters. The e-mail comparison for EmailTaken
// ignores case.
TEST_F(AccountsTest, CreateChecksNamesAddressesAndPasswords) {
  struct Case {
    NewAccount account;
    Kind kind;
  };
  const Case cases[] = {
      {{"Ada", "x@example.org", "long enough", false}, Kind::InvalidName},
      {{"a b", "x@example.org", "long enough", false}, Kind::InvalidName},
      {{"a/b", "x@example.org", "long enough", false}, Kind::InvalidName},
      {{"-ab", "x@example.org", "long enough", false}, Kind::InvalidName},
      {{"", "x@example.org", "long enough", false}, Kind::InvalidName},
      {{std::string(64, 'a'), "x@example.org", "long enough", false}, Kind::InvalidName},
      {{"new", "no-at-sign", "long enough", false}, Kind::InvalidEmail},
      {{"new", "two@@example.org", "long enough", false}, Kind::InvalidEmail},
      {{"new", "sp ace@example.org", "long enough", false}, Kind::InvalidEmail},
      {{"new", "x@example.org", "7 chars", false}, Kind::InvalidPassword},
      {{"new", "x@example.org", std::string(1025, 'p'), false}, Kind::InvalidPassword},
      {{"ada", "other@example.org", "long enough", false}, Kind::UserExists},
      {{"new", "ADA@Example.org", "long enough", false}, Kind::EmailTaken},
  };
  for (const Case& c : cases) {
    auto made = accounts().create(c.account);
    ASSERT_FALSE(made.has_value()) << c.account.name;
    EXPECT_EQ(made.error().kind, c.kind) << c.account.name << " " << c.account.email << ": " << to_string(made.error());
  }
  // This case is accepted although it sits just inside the limits: an eight-character password,
  // and dots, an underscore and a digit in the name.
  auto made = accounts().create({"new.user_1", "x@example.org", "8 chars!", true});
  ASSERT_TRUE(made.has_value()) << to_string(made.error());
  EXPECT_EQ(made->name, "new.user_1");
  EXPECT_TRUE(made->admin);
  EXPECT_EQ(made->s3_access_key.size(), 20u);
}

TEST_F(AccountsTest, PasswordSignInGrantsAToken) {
  // The e-mail is given in a different case from the registered one. The expiry is checked against
  // now_ plus token_ttl_secs on the fixture's clock.
  auto session = accounts().sign_in(blob("login", "ADA@example.org", password_of("ada")));
  ASSERT_TRUE(session.has_value()) << to_string(session.error());
  EXPECT_EQ(session->account, ada_);
  EXPECT_EQ(session->token.token.size(), 64u);
  EXPECT_EQ(session->token.expires_at, now_ + options_.token_ttl_secs);

  // Signing in with the bare token returns that same token rather than issuing a new one.
  auto again = accounts().sign_in(bytes_of(session->token.token));
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_EQ(again->account, ada_);
  EXPECT_EQ(again->token.token, session->token.token);
  EXPECT_EQ(accounts().verify_token(session->token.token).value(), ada_);
}

// A wrong password, an unknown address, an empty secret, an unregistered or malformed photo and a
// truncated login all give one kind, status and text, so the answer does not reveal which part was
// wrong.
TEST_F(AccountsTest, EveryBadCredentialGetsTheSameAnswer) {
  const std::vector<std::vector<std::uint8_t>> attempts = {
      blob("login", "ada@example.org", "wrong password"),
      blob("login", "nobody@example.org", password_of("ada")),
      blob("login", "ada@example.org", ""),
      blob("photo", "ada@example.org", PHOTO),  // no photo registered
      blob("photo", "ada@example.org", "not hex"),
      {'l', 'o', 'g', 'i', 'n', 0, 'x'},
  };
  for (const auto& auth : attempts) {
    auto session = accounts().sign_in(auth);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind, Kind::BadCredentials);
    EXPECT_EQ(code(session.error()), 401);
    EXPECT_EQ(to_string(session.error()), "invalid credentials");
  }
  // Token-shaped input fails with BadToken instead, both for 64 characters that were never issued
  // and for the wrong length.
  for (const std::string& token : {std::string(64, '0'), std::string("short"), std::string(65, 'a')}) {
    auto session = accounts().sign_in(bytes_of(token));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind, Kind::BadToken);
    EXPECT_EQ(code(session.error()), 401);
  }
}

// Marks the expiry boundary: one second before issue time plus token_ttl_secs the token still
// verifies, and at exactly that time it is refused.
TEST_F(AccountsTest, TokensExpire) {
  auto token = accounts().issue_token(ada_);
  ASSERT_TRUE(token.has_value());
  now_ += options_.token_ttl_secs - 1;
  EXPECT_TRUE(accounts().verify_token(token->token).has_value());
  now_ += 1;
  auto expired = accounts().verify_token(token->token);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().kind, Kind::BadToken);
  EXPECT_EQ(to_string(expired.error()), "invalid or expired token");
}

// With max_tokens_per_account at 3 and five tokens issued one second apart, the two oldest are
// refused and the last three still verify.
TEST_F(AccountsTest, OnlyTheNewestTokensAreKept) {
  options_.max_tokens_per_account = 3;
  reopen();
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(accounts().issue_token(ada_).value().token);
    now_ += 1;
  }
  EXPECT_FALSE(accounts().verify_token(tokens[0]).has_value());
  EXPECT_FALSE(accounts().verify_token(tokens[1]).has_value());
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(accounts().verify_token(tokens[i]).has_value()) << i;
}

// The cases sit on both sides of the default bound: 6 flipped bits still open and 7 do not.
// Setting photo_tolerance_bits to 0 and reopening then refuses a single flipped bit.
TEST_F(AccountsTest, PhotoMatchesWithinTheTolerance) {
  ASSERT_TRUE(accounts().set_photo(ada_, PHOTO).has_value());
  struct Case {
    unsigned flipped_bits;
    bool opens;
  };
  // The default tolerance is 6 bits (StoreOptions::photo_tolerance_bits).
  for (Case c : {Case{0, true}, Case{1, true}, Case{6, true}, Case{7, false}, Case{10, false}, Case{128, false}}) {
    auto session = accounts().sign_in(blob("photo", "ada@example.org", flipped(PHOTO, c.flipped_bits)));
    EXPECT_EQ(session.has_value(), c.opens) << c.flipped_bits << " bits";
    if (!c.opens) {
      EXPECT_EQ(session.error().kind, Kind::BadCredentials);
    }
  }
  std::string upper = PHOTO;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(accounts().verify_photo("ada@example.org", upper).has_value()) << "hex digits in either case";

  options_.photo_tolerance_bits = 0;
  reopen();
  EXPECT_FALSE(accounts().verify_photo("ada@example.org", flipped(PHOTO, 1)).has_value());
}

// The refused hashes are all zeros, all ones, one with only four bits set, one that is a digit
// short, and one with a non-hex digit.
TEST_F(AccountsTest, FlatOrMalformedPhotoHashesCannotBeRegistered) {
  for (const std::string& hash : {std::string(64, '0'), std::string(64, 'f'), std::string("0f") + std::string(62, '0'),
                                  std::string(63, 'a'), std::string(64, 'g')}) {
    auto set = accounts().set_photo(ada_, hash);
    ASSERT_FALSE(set.has_value()) << hash;
    EXPECT_EQ(set.error().kind, Kind::InvalidPhotoHash);
    EXPECT_EQ(to_string(set.error()).find(hash), std::string::npos) << "the hash is never echoed";
  }
}

// The first call is refused for length and must change nothing. The second call keeps the token
// passed in as the current session and revokes the other token of the same account.
TEST_F(AccountsTest, NewPasswordSignsOutOtherSessionsOnly) {
  const std::string mine = accounts().issue_token(ada_).value().token;
  const std::string other = accounts().issue_token(ada_).value().token;
  const std::string too_short = "s3cret!";
  auto refused = accounts().set_password(ada_, too_short, mine);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()).find(too_short), std::string::npos) << "passwords never appear in errors";

  ASSERT_TRUE(accounts().set_password(ada_, "a new passphrase", mine).has_value());
  EXPECT_TRUE(accounts().verify_token(mine).has_value());
  EXPECT_FALSE(accounts().verify_token(other).has_value());
  EXPECT_FALSE(accounts().verify_password("ada@example.org", password_of("ada")).has_value());
  EXPECT_TRUE(accounts().verify_password("ada@example.org", "a new passphrase").has_value());
}

// The fixture stores a hash that an Interactive hasher reports as needing a rehash. After
// password_cost is switched to Interactive and the store reopened, one successful verification
// rewrites the stored hash, and the password still verifies against the new hash.
TEST_F(AccountsTest, OlderHashesAreUpgradedAtSignIn) {
  const auto stored_hash = [&] { return metadata_text("SELECT password_hash FROM accounts WHERE name = 'ada'"); };
  const PasswordHasher interactive(PasswordCost::Interactive);
  ASSERT_TRUE(interactive.needs_rehash(stored_hash()));

  options_.password_cost = PasswordCost::Interactive;
  reopen();
  ASSERT_TRUE(accounts().verify_password("ada@example.org", password_of("ada")).has_value());
  EXPECT_FALSE(interactive.needs_rehash(stored_hash()));
  EXPECT_TRUE(accounts().verify_password("ada@example.org", password_of("ada")).has_value());
}

// Every administrative call made by the ordinary account is refused with NotAdmin and 403.
// Afterwards the role is withdrawn from an account whose Account value was taken while it was
// still an administrator, and the refusal shows that the role is read from the store on each call.
TEST_F(AccountsTest, AdministrationNeedsTheRoleNow) {
  for (auto refused : {accounts().list_users(ada_).error(), accounts().set_admin(ada_, "ada", true).error(),
                       accounts().delete_user(ada_, "root").error(), accounts().regenerate(ada_, "ada").error(),
                       accounts().set_credentials(ada_, "root", "x@example.org", std::nullopt).error(),
                       accounts().admin_create(ada_, {"eve", "eve@example.org", "long enough", true}).error()}) {
    EXPECT_EQ(refused.kind, Kind::NotAdmin);
    EXPECT_EQ(code(refused), 403);
  }
  // A session opened as administrator loses the role as soon as it is withdrawn.
  auto second = make_account("second", true);
  ASSERT_TRUE(accounts().set_admin(root_, "second", false).has_value());
  EXPECT_EQ(accounts().list_users(second).error().kind, Kind::NotAdmin);
}

TEST_F(AccountsTest, TheAdministratorCheckComesBeforeAnyPasswordWork) {
  // A user who is not an administrator learns nothing of the request's flaws and makes the
  // server hash nothing: the role is checked before the request is even looked at.
  const NewAccount bad_password{"eve", "eve@example.org", "short", false};
  const NewAccount good{"eve", "eve@example.org", "long enough password", false};
  for (const NewAccount& request : {bad_password, good})
    EXPECT_EQ(accounts().admin_create(ada_, request).error().kind, Kind::NotAdmin) << request.password;
  EXPECT_EQ(accounts().set_credentials(ada_, "root", "not an address", "short").error().kind, Kind::NotAdmin);
  EXPECT_EQ(accounts().set_credentials(ada_, "root", std::nullopt, "long enough password").error().kind,
            Kind::NotAdmin);
  // Root's password still verifies, so the refused set_credentials calls above changed nothing.
  EXPECT_TRUE(accounts().verify_password("root@example.org", password_of("root")).has_value());

  EXPECT_EQ(accounts().admin_create(root_, bad_password).error().kind, Kind::InvalidPassword)
      << "an administrator is told what is wrong";
}

// list_users orders accounts by name, so ada comes before root. regenerate must produce an access
// key different from the one listed beforehand.
TEST_F(AccountsTest, AdministratorsManageUsers) {
  auto users = accounts().list_users(root_);
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].name, "ada");
  EXPECT_EQ((*users)[1].name, "root");
  EXPECT_TRUE((*users)[1].admin);

  EXPECT_TRUE(accounts().set_admin(root_, "ada", true).value().admin);
  auto key = accounts().regenerate(root_, "ada");
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(key->s3_access_key, (*users)[0].s3_access_key);

  const std::string token = accounts().issue_token(ada_).value().token;
  auto changed = accounts().set_credentials(root_, "ada", "ada@new.example.org", "reset by admin");
  ASSERT_TRUE(changed.has_value()) << to_string(changed.error());
  EXPECT_EQ(changed->email, "ada@new.example.org");
  EXPECT_FALSE(accounts().verify_token(token).has_value()) << "a password reset signs the user out";
  EXPECT_TRUE(accounts().verify_password("ada@new.example.org", "reset by admin").has_value());

  // Moving ada to root's e-mail address is refused as EmailTaken, and each operation on an unknown
  // name gives NoSuchUser.
  EXPECT_EQ(accounts().set_credentials(root_, "ada", "root@example.org", std::nullopt).error().kind, Kind::EmailTaken);
  EXPECT_EQ(accounts().set_credentials(root_, "nobody", std::nullopt, std::nullopt).error().kind, Kind::NoSuchUser);
  EXPECT_EQ(accounts().set_admin(root_, "nobody", true).error().kind, Kind::NoSuchUser);
  EXPECT_EQ(accounts().delete_user(root_, "nobody").error().kind, Kind::NoSuchUser);
}

// While root is the only administrator, both demoting and deleting root fail with LastAdmin and
// 409. Once ada has been promoted, root may be demoted.
TEST_F(AccountsTest, TheLastAdministratorStays) {
  EXPECT_EQ(accounts().set_admin(root_, "root", false).error().kind, Kind::LastAdmin);
  auto last = accounts().delete_user(root_, "root");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind, Kind::LastAdmin);
  EXPECT_EQ(code(last.error()), 409);

  ASSERT_TRUE(accounts().set_admin(root_, "ada", true).has_value());
  EXPECT_TRUE(accounts().set_admin(root_, "root", false).has_value());
}

// chunk_grace_secs is set to 0 so that, after one tick of the clock, garbage collection removes
// the deleted user's chunk at once. The test also checks that the token and the binding are gone,
// and that a new account with the same name finds no objects, default page settings and a free
// handle.
TEST_F(AccountsTest, DeletingAUserDeletesEverythingOfTheirs) {
  options_.chunk_grace_secs = 0;
  reopen();
  ASSERT_TRUE(upload(ada_, "ada/doc", {"ada's content"}));
  ASSERT_TRUE(store().bindings().bind(ada_, "Foto", "ada-photos").has_value());
  ASSERT_TRUE(store().pages().set(ada_, {"ada", "Ada", 1}).has_value());
  const std::string token = accounts().issue_token(ada_).value().token;
  const ChunkHash chunk = hash_chunk(bytes_of(std::string("ada's content")));

  ASSERT_TRUE(accounts().delete_user(root_, "ada").has_value());
  EXPECT_FALSE(accounts().verify_token(token).has_value());
  EXPECT_EQ(store().bindings().resolve("ada-photos").error().kind, Kind::NoSuchBucket);
  now_ += 1;
  EXPECT_EQ(store().collect_garbage().value().chunks.chunks_removed, 1u);
  EXPECT_FALSE(stored(chunk));

  // The name can be given again; the new account starts empty.
  auto again = make_account("ada");
  EXPECT_TRUE(store().objects().list(again, "ada/", std::nullopt).value().keys.empty());
  EXPECT_EQ(store().pages().get(again).value(), PageConfig{});
  EXPECT_TRUE(store().pages().set(again, {"ada", "", 0}).has_value()) << "the handle was freed too";
}

}  // namespace
}  // namespace kelvo::server
