/*
 * Tests how an account's folders are published as buckets: binding with a chosen or a random
 * bucket name, listing bindings by folder, resolving a bucket back to its owner and folder,
 * binding again, unbinding, and the rules for bucket names and folder paths. Bucket names share
 * one namespace with account names, so a binding can clash with another account's home bucket, and
 * no account can be created under a bound bucket's name.
 */
#include "server/store/bindings.h"

#include <gtest/gtest.h>

#include "server/store/naming.h"
#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

// Two accounts are set up so that ownership and clashes between accounts can be checked.
class BindingsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ada_ = make_account("ada");
    bob_ = make_account("bob");
  }
  Bindings& bindings() { return store().bindings(); }
  Account ada_, bob_;
};

// An empty bucket name asks for a random one, which must itself pass is_bucket_name. list returns
// bindings sorted by folder, so Documenti comes before Foto/2024.
TEST_F(BindingsTest, NamedAndRandomBucketsAreListedByFolder) {
  EXPECT_EQ(bindings().bind(ada_, "Foto/2024", "ada-2024").value(), "ada-2024");
  auto random = bindings().bind(ada_, "Documenti", "");
  ASSERT_TRUE(random.has_value());
  EXPECT_TRUE(is_bucket_name(*random)) << *random;
  EXPECT_EQ(bindings().list(ada_).value(), (std::vector<Binding>{{"Documenti", *random}, {"Foto/2024", "ada-2024"}}));
  EXPECT_TRUE(bindings().list(bob_).value().empty());

  auto target = bindings().resolve("ada-2024");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->account, "ada");
  EXPECT_EQ(target->folder, "Foto/2024");
}

// Binding a folder again with an empty or identical name returns its existing bucket. Only a
// different name is refused, with FolderPublished and 409.
TEST_F(BindingsTest, BindingAFolderAgainReturnsItsBucket) {
  ASSERT_TRUE(bindings().bind(ada_, "Foto", "ada-foto").has_value());
  EXPECT_EQ(bindings().bind(ada_, "Foto", "").value(), "ada-foto");
  EXPECT_EQ(bindings().bind(ada_, "Foto", "ada-foto").value(), "ada-foto");
  auto other = bindings().bind(ada_, "Foto", "ada-other");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, Kind::FolderPublished);
  EXPECT_EQ(code(other.error()), 409);
}

TEST_F(BindingsTest, BucketNamesAreGloballyUnique) {
  ASSERT_TRUE(bindings().bind(ada_, "Foto", "shared-name").has_value());
  for (const char* taken : {"shared-name", "ada"}) {  // another binding, or an account's home bucket
    auto clash = bindings().bind(bob_, "Foto", taken);
    ASSERT_FALSE(clash.has_value()) << taken;
    EXPECT_EQ(clash.error().kind, Kind::BucketTaken);
    EXPECT_EQ(to_string(clash.error()), std::string("bucket name already taken: ") + taken);
  }
  // and an account cannot be created under a published bucket's name
  auto user = store().accounts().create({"shared-name", "s@example.org", "long enough", false});
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().kind, Kind::UserExists);
}

// The refused names show that two characters, capitals, a leading or trailing dash, an underscore,
// a dot and a space are all rejected. A 63-character name passes and a 64-character one fails.
// Folder paths may not be empty, start or end with a slash, or contain an empty segment.
TEST_F(BindingsTest, NamesAndFoldersAreChecked) {
  for (const char* name : {"ab", "Upper", "-dash", "dash-", "under_score", "dot.ted", "sp ace"}) {
    auto refused = bindings().bind(ada_, "Foto", name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().kind, Kind::InvalidBucketName) << name;
  }
  EXPECT_TRUE(bindings().bind(ada_, "A", std::string(63, 'a')).has_value());
  EXPECT_EQ(bindings().bind(ada_, "B", std::string(64, 'b')).error().kind, Kind::InvalidBucketName);
  for (const char* folder : {"", "/Foto", "Foto/", "a//b"}) {
    auto refused = bindings().bind(ada_, folder, "good-name");
    ASSERT_FALSE(refused.has_value()) << folder;
    EXPECT_EQ(refused.error().kind, Kind::InvalidFolder) << folder;
  }
}

// Another account's bucket is reported as NoSuchBucket and 404, the same answer as for a bucket
// that does not exist. After unbinding, another account can take the name.
TEST_F(BindingsTest, UnbindTouchesOnlyTheOwnersBuckets) {
  ASSERT_TRUE(bindings().bind(ada_, "Foto", "ada-foto").has_value());
  auto foreign = bindings().unbind(bob_, "ada-foto");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind, Kind::NoSuchBucket);
  EXPECT_EQ(code(foreign.error()), 404);

  ASSERT_TRUE(bindings().unbind(ada_, "ada-foto").has_value());
  EXPECT_TRUE(bindings().list(ada_).value().empty());
  EXPECT_EQ(bindings().unbind(ada_, "ada-foto").error().kind, Kind::NoSuchBucket);
  EXPECT_TRUE(bindings().bind(bob_, "Foto", "ada-foto").has_value()) << "the name is free again";
}

// Only whole segments that are . or .. are refused, so names that merely contain dots pass.
// Control characters, including an escape sequence, are refused and must not be echoed in the
// error text.
TEST_F(BindingsTest, DotSegmentsAndControlCharactersNameNoFolder) {
  struct Case {
    std::string folder;
    bool valid;
  };
  const Case cases[] = {
      {".", false},      {"..", false},     {"Foto/.", false},    {"Foto/..", false},
      {"./Foto", false}, {"a/../b", false}, {"a/./b", false},     {std::string("a\nb"), false},
      {"a\tb", false},   {"a\x7f", false},  {"a\x1b[31m", false}, {"a.b", true},
      {"..a", true},     {"a..", true},     {".hidden", true},    {"Foto/2024 (1)", true},
  };
  for (const Case& c : cases) {
    auto bound = bindings().bind(ada_, c.folder, "");
    EXPECT_EQ(bound.has_value(), c.valid) << c.folder;
    if (!c.valid) {
      EXPECT_EQ(bound.error().kind, Kind::InvalidFolder) << c.folder;
      for (char ch : to_string(bound.error()))
        EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << "the text echoes no control character";
    }
  }
}

}  // namespace
}  // namespace kelvo::server
