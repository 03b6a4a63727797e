#include "server/store/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/store/schema.h"
#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

class StoreTest : public testing::StoreFixture {};

TEST_F(StoreTest, OneProcessAtATimeOwnsTheDirectory) {
  auto second = Store::open(options_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, Kind::StoreLocked);
  store_.reset();
  EXPECT_TRUE(Store::open(options_).has_value()) << "the lock goes with the store";
}

TEST_F(StoreTest, DataSurvivesReopening) {
  auto ada = make_account("ada");
  ASSERT_TRUE(upload(ada, "ada/kept", {"kept across restarts"}));
  reopen();
  EXPECT_EQ(store().objects().stat(ada, "ada/kept").value().size, 20u);
  EXPECT_TRUE(store().accounts().verify_password("ada@example.org", password_of("ada")).has_value());
}

TEST_F(StoreTest, DatabaseFromANewerServerIsRefused) {
  store_.reset();
  const std::string newer = "PRAGMA user_version = " + std::to_string(schema_version_supported() + 1);
  testing::sql_text(dir_ / "meta.db", newer.c_str());
  auto opened = Store::open(options_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, Kind::SchemaTooNew);
}

TEST_F(StoreTest, ErrorCodesFollowTheProtocol) {
  const std::pair<Kind, std::uint16_t> cases[] = {
      {Kind::InvalidKey, 400},  {Kind::InvalidCursor, 400}, {Kind::BadCredentials, 401}, {Kind::BadToken, 401},
      {Kind::OutsideHome, 403}, {Kind::NotAdmin, 403},      {Kind::NoSuchKey, 404},      {Kind::NoSuchUser, 404},
      {Kind::UserExists, 409},  {Kind::BucketTaken, 409},   {Kind::MissingChunks, 422},  {Kind::Internal, 500},
  };
  for (auto [kind, expected] : cases)
    EXPECT_EQ(code(StoreError{kind, ""}), expected) << to_string(StoreError{kind, ""});
}

TEST_F(StoreTest, ThreadsShareTheStore) {
  auto ada = make_account("ada");
  auto bob = make_account("bob");
  constexpr int PER_THREAD = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Account& who = t % 2 == 0 ? ada : bob;
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::string content = "shared content " + std::to_string(i % 5);
        const std::string key = who.name + "/t" + std::to_string(t) + "/" + std::to_string(i);
        Manifest m = manifest_of(key, {content});
        ChunkHash h = hash_chunk(testing::bytes_of(content));
        bool ok = store().chunks().put(who, h, testing::bytes_of(content)).has_value() &&
                  store().objects().commit(who, m).has_value() &&
                  store().objects().list(who, who.home_prefix(), std::nullopt, 10).has_value();
        if (i % 3 == 0) ok = ok && store().objects().remove(who, key).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::size_t kept = 0;
  for (const Account* who : {&ada, &bob}) {
    std::optional<std::string> cursor;
    do {
      auto page = store().objects().list(*who, "", cursor);
      ASSERT_TRUE(page.has_value());
      kept += page->keys.size();
      cursor = page->cursor;
    } while (cursor);
  }
  EXPECT_EQ(kept, 4u * (PER_THREAD - (PER_THREAD + 2) / 3));
}

}  // namespace
}  // namespace kelvo::server
