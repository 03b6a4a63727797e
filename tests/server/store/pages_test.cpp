#include "server/store/pages.h"

#include <gtest/gtest.h>

#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

class PagesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ada_ = make_account("ada");
    bob_ = make_account("bob");
  }
  Pages& pages() { return store().pages(); }
  Account ada_, bob_;
};

TEST_F(PagesTest, APageReadsBackAsSaved) {
  EXPECT_EQ(pages().get(ada_).value(), PageConfig{}) << "never saved: the empty configuration";
  const PageConfig page{"ada-files", "I file di Ada 📦", 2};
  ASSERT_TRUE(pages().set(ada_, page).has_value());
  EXPECT_EQ(pages().get(ada_).value(), page);
  EXPECT_EQ(pages().get(bob_).value(), PageConfig{});

  ASSERT_TRUE(pages().set(ada_, {"", "no page", 0}).has_value());
  EXPECT_EQ(pages().get(ada_).value(), (PageConfig{"", "no page", 0}));
}

TEST_F(PagesTest, HandlesAreUniqueAcrossAccounts) {
  ASSERT_TRUE(pages().set(ada_, {"ada", "", 0}).has_value());
  ASSERT_TRUE(pages().set(ada_, {"ada", "same handle, new title", 1}).has_value());
  auto taken = pages().set(bob_, {"ada", "", 0});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, Kind::HandleTaken);
  EXPECT_EQ(code(taken.error()), 409);
  EXPECT_TRUE(pages().set(bob_, {"", "", 0}).has_value()) << "empty handles never clash";
  EXPECT_TRUE(pages().set(ada_, {"", "", 0}).has_value());
  EXPECT_TRUE(pages().set(bob_, {"ada", "", 0}).has_value()) << "a released handle is free";
}

TEST_F(PagesTest, InvalidPagesAreRefused) {
  const PageConfig cases[] = {
      {"Ada", "", 0},
      {"a b", "", 0},
      {"-ada", "", 0},
      {"ada.files", "", 0},
      {std::string(64, 'a'), "", 0},
      {"ada", std::string(201, 't'), 0},
      {"ada", "", -1},
      {"ada", "", 256},
  };
  for (const PageConfig& page : cases) {
    auto refused = pages().set(ada_, page);
    ASSERT_FALSE(refused.has_value()) << page.handle << " " << page.scene;
    EXPECT_EQ(refused.error().kind, Kind::InvalidPage);
  }
  EXPECT_TRUE(pages().set(ada_, {"a", std::string(200, 't'), 255}).has_value());
}

TEST_F(PagesTest, AHandleLeadsToItsOwner) {
  ASSERT_TRUE(pages().set(ada_, {"studio-ada", "Studio Ada", 1}).has_value());
  auto owner = pages().resolve("studio-ada");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->account, "ada");
  EXPECT_EQ(owner->page, (PageConfig{"studio-ada", "Studio Ada", 1}));
  for (const char* unknown : {"nobody", "", "Studio-Ada", "studio-ada.evil"})
    EXPECT_EQ(pages().resolve(unknown).error().kind, Kind::NoSuchUser) << unknown;
}

TEST_F(PagesTest, WhatAPageReceivesIsCountedPerDay) {
  constexpr std::uint64_t LIMIT = 1000;
  ASSERT_TRUE(pages().reserve_received("ada", 600, LIMIT).has_value());
  EXPECT_EQ(pages().reserve_received("ada", 401, LIMIT).error().kind, Kind::QuotaExceeded);
  EXPECT_TRUE(pages().reserve_received("bob", 1000, LIMIT).has_value()) << "each account has its own";
  ASSERT_TRUE(pages().release_received("ada", 600).has_value()) << "a failed transfer gives it back";
  EXPECT_TRUE(pages().reserve_received("ada", 1000, LIMIT).has_value());
  EXPECT_EQ(pages().reserve_received("ada", 1, LIMIT).error().kind, Kind::QuotaExceeded);
  EXPECT_EQ(pages().reserve_received("bob", UINT64_MAX, LIMIT).error().kind, Kind::QuotaExceeded);
  now_ += 86400;
  EXPECT_TRUE(pages().reserve_received("ada", 1000, LIMIT).has_value()) << "a new day";
}

}  // namespace
}  // namespace kelvo::server
