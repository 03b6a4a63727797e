#include "server/store/photo_seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/store/recovery_photo.h"
#include "server/store/secret.h"
#include "server/store/sql.h"
#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

// A photo hash with bits of no pattern, balanced enough to be registered, and its raw bytes.
const std::string PHOTO = to_hex(sha256(std::string_view("a recovery photo")));
const PhotoBits BITS = parse_photo_hash(PHOTO).value();
const std::string RAW(BITS.begin(), BITS.end());

std::vector<std::uint8_t> photo_blob(const std::string& email, const std::string& hash) {
  std::string s = "photo";
  s += '\0';
  s += email;
  s += '\0';
  s += hash;
  return {s.begin(), s.end()};
}

class PhotoSealTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ada_ = make_account("ada");
  }
  bool photo_opens(const std::string& hash) {
    return store().accounts().sign_in(photo_blob("ada@example.org", hash)).has_value();
  }
  std::string key_bytes() const {
    std::ifstream in(dir_ / "photo.key", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  Account ada_;
};

TEST_F(PhotoSealTest, ASealedHashOpensOnlyForItsAccountAndUnaltered) {
  auto seal = PhotoSeal::open(dir_ / "other.key");
  ASSERT_TRUE(seal.has_value()) << to_string(seal.error());
  const auto sealed = (*seal)->seal(BITS, "ada");
  EXPECT_EQ((*seal)->unseal(sealed, "ada"), BITS);
  EXPECT_NE((*seal)->seal(BITS, "ada"), sealed) << "a fresh nonce each time";
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find(RAW), std::string::npos);

  EXPECT_FALSE((*seal)->unseal(sealed, "bob").has_value()) << "copied into another account's row";
  for (std::size_t i : {std::size_t{0}, std::size_t{30}, sealed.size() - 1}) {
    auto altered = sealed;
    altered[i] ^= 1;
    EXPECT_FALSE((*seal)->unseal(altered, "ada").has_value()) << "byte " << i;
  }
  EXPECT_FALSE((*seal)->unseal(std::span(sealed).first(sealed.size() - 1), "ada").has_value());
  auto other_key = PhotoSeal::open(dir_ / "third.key");
  EXPECT_FALSE((*other_key)->unseal(sealed, "ada").has_value()) << "under another key";
}

TEST_F(PhotoSealTest, TheKeyIsMadeOncePrivateAndKept) {
  const std::string key = key_bytes();
  EXPECT_EQ(key.size(), PhotoSeal::KEY_BYTES);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "photo.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store().accounts().set_photo(ada_, PHOTO).has_value());
  reopen();
  EXPECT_EQ(key_bytes(), key);
  EXPECT_TRUE(photo_opens(PHOTO)) << "the photo registered before the restart";
}

TEST_F(PhotoSealTest, ADamagedKeyStopsTheStoreAndIsNeverReplaced) {
  store_.reset();
  { std::ofstream(dir_ / "photo.key", std::ios::binary | std::ios::trunc) << "short"; }
  auto opened = Store::open(options_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, Kind::Internal);
  EXPECT_NE(to_string(opened.error()).find("holds 5 bytes instead of 32"), std::string::npos);
  EXPECT_EQ(key_bytes(), "short");
}

TEST_F(PhotoSealTest, AServerJoiningTheDatabaseNeedsTheSameKey) {
  ASSERT_TRUE(store().accounts().set_photo(ada_, PHOTO).has_value());
  // A second server: a data folder of its own over this store's metadata and chunks.
  StoreOptions second = options_;
  second.dir = dir_ / "second";
  if (embedded_metadata()) second.metadata = "sqlite:" + (dir_ / "meta.db").string();
  if (second.chunks.empty()) second.chunks = "dir:" + (dir_ / "chunks").string();

  auto refused = Store::open(second);  // makes a key of its own
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::WrongPhotoKey);
  EXPECT_EQ(to_string(refused.error()),
            "the photo key " + (second.dir / "photo.key").string() +
                " does not open what this database holds sealed: every server of one database needs the same key; "
                "copy photo.key from the data folder of a server already using it (or, if that key is lost for "
                "good, run kelvo-server adopt-photo-key)");

  std::filesystem::copy_file(dir_ / "photo.key", second.dir / "photo.key",
                             std::filesystem::copy_options::overwrite_existing);
  auto joined = Store::open(second);
  ASSERT_TRUE(joined.has_value()) << to_string(joined.error());
  EXPECT_TRUE((*joined)->accounts().sign_in(photo_blob("ada@example.org", PHOTO)).has_value())
      << "a photo registered through the first server";
}

TEST_F(PhotoSealTest, ARegisteredPhotoIsNeverOnDiskInTheClear) {
  if (!embedded_metadata()) GTEST_SKIP() << "about the bytes of the SQLite file";
  ASSERT_TRUE(store().accounts().set_photo(ada_, PHOTO).has_value());
  ASSERT_TRUE(store().accounts().set_photo(ada_, PHOTO).has_value()) << "registered again";
  for (const std::string& form : {PHOTO, RAW}) EXPECT_EQ(database_bytes().find(form), std::string::npos);
  EXPECT_TRUE(photo_opens(PHOTO));
  store_.reset();
  for (const std::string& form : {PHOTO, RAW}) EXPECT_EQ(database_bytes().find(form), std::string::npos);
}

TEST_F(PhotoSealTest, ClearHashesOfAnOlderDatabaseAreSealedByItsMigration) {
  if (!embedded_metadata()) GTEST_SKIP() << "about a SQLite file of an older server";
  store_.reset();
  std::filesystem::remove(dir_ / "meta.db");
  {
    auto v2 = older_database(2);
    ASSERT_NE(v2, nullptr);
    auto inserted = v2->write([&](SqlConnection& db) {
      return run(db,
                 "INSERT INTO accounts (name, email, password_hash, admin, photo_hash, s3_access_key, created_at) "
                 "VALUES ('ada', 'ada@example.org', 'x', 0, ?1, 'KVADA', 0), "
                 "('bob', 'bob@example.org', 'x', 0, 'not a hash', 'KVBOB', 0)",
                 PHOTO);
    });
    ASSERT_TRUE(inserted.has_value()) << to_string(inserted.error());
  }
  ASSERT_NE(database_bytes().find(PHOTO), std::string::npos) << "the older server kept it in the clear";

  open_store();
  for (const std::string& form : {PHOTO, RAW}) EXPECT_EQ(database_bytes().find(form), std::string::npos);
  EXPECT_EQ(testing::sql_text(dir_ / "meta.db",
                              "SELECT count(*) FROM pragma_table_info('accounts') "
                              "WHERE name = 'photo_hash'"),
            "0");
  EXPECT_TRUE(photo_opens(PHOTO));
  EXPECT_FALSE(store().accounts().verify_photo("bob@example.org", PHOTO).has_value())
      << "a stored value that was no hash is dropped";
}

}  // namespace
}  // namespace kelvo::server
