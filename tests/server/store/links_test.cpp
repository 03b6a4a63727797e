/*
 * Tests share links: making one for an object gives a URL under public_base_url ending in a
 * 32-character id, resolve turns that id back into account and key until the link expires, and
 * collect_garbage forgets expired links after expired_link_keep_secs. Further tests cover the
 * owner's listing, a lost photo.key, refused requests and deleted objects.
 */
#include "server/store/links.h"

#include <gtest/gtest.h>

#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

class LinksTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so the store it opens makes URLs under this base.
    options_.public_base_url = "https://files.example.org/l/";
    StoreFixture::SetUp();
    ada_ = make_account("ada");
    ASSERT_TRUE(upload(ada_, "ada/report.pdf", {"pdf bytes"}));
  }
  Links& links() { return store().links(); }
  static std::string id_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }
  Account ada_;
};

TEST_F(LinksTest, ALinkOpensItsObjectUntilItExpires) {
  auto link = links().make(ada_, "ada/report.pdf", 604800);
  ASSERT_TRUE(link.has_value()) << to_string(link.error());
  EXPECT_EQ(link->url.rfind("https://files.example.org/l/", 0), 0u) << link->url;
  EXPECT_EQ(id_of(link->url).size(), 32u);
  // Expiry is now_ plus the ttl; 604800 seconds is seven days.
  EXPECT_EQ(link->expires_at, now_ + 604800);
  // Two links to the same object get different ids; this second one also expires with the first.
  EXPECT_NE(id_of(links().make(ada_, "ada/report.pdf", 604800).value().url), id_of(link->url));

  auto target = links().resolve(id_of(link->url));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->key, "ada/report.pdf");
  EXPECT_EQ(target->account, "ada");

  // Expired, it says so for a month, then it is forgotten.
  now_ += 604800;
  EXPECT_EQ(links().resolve(id_of(link->url)).error().kind, Kind::LinkExpired);
  // Just expired, the link answers LinkExpired and collection keeps it.
  EXPECT_EQ(store().collect_garbage().value().links_expired, 0u);
  now_ += options_.expired_link_keep_secs;
  // After the keep period both links made above are removed, so resolve answers NoSuchLink.
  EXPECT_EQ(store().collect_garbage().value().links_expired, 2u);
  EXPECT_EQ(links().resolve(id_of(link->url)).error().kind, Kind::NoSuchLink);
}

// Its owner can copy a link's address again from the listing, while the database keeps the id
// only sealed: a copy of it opens no link, and under another key the address is simply absent.
TEST_F(LinksTest, TheOwnerSeesTheAddressTheDatabaseHidesIt) {
  if (!embedded_metadata()) GTEST_SKIP() << "about the bytes of the SQLite file";
  auto link = links().make(ada_, "ada/report.pdf", 3600);
  ASSERT_TRUE(link.has_value()) << to_string(link.error());
  auto listed = links().list(ada_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].url, link->url);
  // The id appears nowhere in the SQLite file's bytes, although the listing shows the full URL.
  EXPECT_EQ(database_bytes().find(id_of(link->url)), std::string::npos);
  EXPECT_TRUE(links().list(make_account("bob")).value().empty());

  // A lost key: the store refuses the new one until the operator adopts it.
  store_.reset();
  // Without photo.key the open fails with WrongPhotoKey until adopt_photo_key accepts a new key;
  // the listing then lacks the URL, but resolving the id still works.
  std::filesystem::remove(dir_ / "photo.key");
  auto refused = Store::open(options_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::WrongPhotoKey);
  options_.adopt_photo_key = true;
  open_store();
  listed = links().list(ada_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].url.has_value());
  EXPECT_TRUE(links().resolve(id_of(link->url)).has_value()) << "the link itself still works";
}

TEST_F(LinksTest, RefusedLinks) {
  auto bob = make_account("bob");
  struct Case {
    const Account* account;
    const char* key;
    std::uint64_t ttl;
    Kind kind;
  };
  const std::uint64_t year = 365 * 24 * 3600;
  // A ttl of 0 and one past a year are refused, while exactly a year is accepted below.
  const Case cases[] = {
      {&ada_, "ada/none", 60, Kind::NoSuchKey},
      {&bob, "ada/report.pdf", 60, Kind::OutsideHome},
      {&ada_, "ada/report.pdf", 0, Kind::InvalidLinkTtl},
      {&ada_, "ada/report.pdf", year + 1, Kind::InvalidLinkTtl},
      {&ada_, "", 60, Kind::InvalidKey},
  };
  for (const Case& c : cases) {
    auto link = links().make(*c.account, c.key, c.ttl);
    ASSERT_FALSE(link.has_value()) << c.key << " " << c.ttl;
    EXPECT_EQ(link.error().kind, c.kind) << c.key << " " << c.ttl;
  }
  EXPECT_TRUE(links().make(ada_, "ada/report.pdf", year).has_value());
  EXPECT_EQ(links().resolve("not-an-id").error().kind, Kind::NoSuchLink);
}

TEST_F(LinksTest, DeletingTheObjectKillsItsLinks) {
  auto link = links().make(ada_, "ada/report.pdf", 60);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(store().objects().remove(ada_, "ada/report.pdf").has_value());
  // A new object under the same key does not revive the link made for the removed one.
  ASSERT_TRUE(upload(ada_, "ada/report.pdf", {"a new report"}));
  EXPECT_EQ(links().resolve(id_of(link->url)).error().kind, Kind::NoSuchLink);
}

}  // namespace
}  // namespace kelvo::server
