/*
 * Exercises per-account storage quotas. Commits, announced manifests and room checks are refused
 * with OverQuota once an account's counted use would pass its limit, and the count follows
 * replacement, removal, the trash and the migration of older databases. The fixture makes an
 * administrator, root, and a user, ada, limited to 100 bytes. commit uploads one chunk holding the
 * whole content before committing the manifest, and usage reads used and quota from root's list of
 * users.
 */
#include "server/store/quota.h"

#include <gtest/gtest.h>

#include "server/store/sql.h"
#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using testing::bytes_of;
using Kind = StoreError::Kind;

// QuotaTest: ada may keep 100 bytes of objects; root administers.
class QuotaTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    root_ = make_account("root", true);
    ada_ = make_account("ada");
    ASSERT_TRUE(store().accounts().set_quota(root_, "ada", 100).has_value());
  }

  // commit stores one object of `size` bytes (a single chunk of that many bytes, tagged so
  // that contents differ) under `key`.
  std::expected<DurabilityClass, StoreError> commit(const std::string& key, std::size_t size, char fill = 'x') {
    // An empty object uploads no chunk and commits an empty chunk list.
    const std::string content(size, fill);
    if (size > 0) put(ada_, content);
    return store().objects().commit(ada_,
                                    manifest_of(key, size > 0 ? std::vector{content} : std::vector<std::string>{}));
  }

  // usage goes through root's user listing, so it reports what an administrator sees; a missing
  // name fails the test and returns a default Usage.
  Usage usage(const std::string& name) {
    auto user = store().accounts().list_users(root_);
    EXPECT_TRUE(user.has_value());
    for (const UserRecord& u : *user)
      if (u.name == name) return {u.used, u.quota};
    ADD_FAILURE() << "no user " << name;
    return {};
  }

  Account root_, ada_;
};

TEST_F(QuotaTest, AnObjectThatWouldGoBeyondTheQuotaIsRefusedEarlyAndAtCommit) {
  ASSERT_TRUE(commit("ada/a", 60).has_value());
  EXPECT_EQ(usage("ada").used, 60u);

  const std::string big(50, 'b');
  // put_manifest announces the object before its chunks: 60 kept plus 50 announced is 110 > 100,
  // so it is refused before anything is sent.
  auto announced = store().objects().put_manifest(ada_, manifest_of("ada/b", {big}));
  ASSERT_FALSE(announced.has_value()) << "refused before any chunk is sent";
  EXPECT_EQ(announced.error().kind, Kind::OverQuota);
  // OverQuota answers with HTTP status 507.
  EXPECT_EQ(code(announced.error()), 507);
  EXPECT_EQ(to_string(announced.error()), "storage quota exceeded: the account may keep 100 bytes");

  // The commit of the same object is refused too, even with its chunk already uploaded.
  auto committed = commit("ada/b", 50, 'b');
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind, Kind::OverQuota);
  EXPECT_EQ(store().objects().stat(ada_, "ada/b").error().kind, Kind::NoSuchKey) << "nothing changed";
  EXPECT_EQ(usage("ada").used, 60u);

  // 60 + 40 = 100: reaching the quota exactly is allowed, and one byte more is not.
  EXPECT_TRUE(commit("ada/c", 40, 'c').has_value()) << "exactly up to the quota";
  EXPECT_EQ(usage("ada"), (Usage{100, 100}));
  EXPECT_EQ(commit("ada/d", 1, 'd').error().kind, Kind::OverQuota);
  EXPECT_TRUE(commit("ada/empty", 0).has_value()) << "an empty object grows nothing";
}

TEST_F(QuotaTest, ReplacingAnObjectCountsOnlyItsGrowth) {
  struct Case {
    std::size_t old_size, new_size;
    bool fits;
  };
  // Beside the replaced object, another of 40 bytes: 60 bytes of room for it. Without earlier
  // versions and with the trash emptied, the use is what is listed.
  options_.max_versions = 0;
  // reopen applies max_versions = 0, so a replaced object leaves no earlier version counting
  // toward use.
  reopen();
  // E.g. {60, 61, false}: 40 + 61 = 101 > 100 is refused, and use stays 40 + 60; {0, 60, true}: a
  // fresh object fills 40 + 60 exactly.
  const Case cases[] = {{60, 60, true}, {60, 30, true}, {30, 60, true}, {60, 61, false}, {0, 60, true}, {0, 61, false}};
  ASSERT_TRUE(commit("ada/other", 40, 'o').has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.old_size) + " -> " + std::to_string(c.new_size));
    (void)store().objects().remove(ada_, "ada/f");
    // A removed object still counts while in the trash, so the trash is emptied before each case
    // starts.
    ASSERT_TRUE(store().trash().empty(ada_).has_value());
    if (c.old_size > 0) {
      ASSERT_TRUE(commit("ada/f", c.old_size).has_value());
    }
    auto replaced = commit("ada/f", c.new_size, 'n');
    EXPECT_EQ(replaced.has_value(), c.fits);
    EXPECT_EQ(usage("ada").used, 40 + (c.fits ? c.new_size : c.old_size));
  }
}

TEST_F(QuotaTest, AboveALoweredQuotaUsersCanStillTidyUp) {
  ASSERT_TRUE(commit("ada/a", 60).has_value());
  ASSERT_TRUE(commit("ada/b", 30, 'b').has_value());
  auto lowered = store().accounts().set_quota(root_, "ada", 50);
  ASSERT_TRUE(lowered.has_value());
  // Lowering the quota below use keeps the 90 bytes already stored.
  EXPECT_EQ(lowered->used, 90u) << "what is kept stays";
  EXPECT_EQ(lowered->quota, 50u);

  EXPECT_EQ(commit("ada/c", 1, 'c').error().kind, Kind::OverQuota);
  // Replacing a with 20 bytes lowers use from 90 to 20 + 30 = 50, and a shrink is accepted.
  EXPECT_TRUE(commit("ada/a", 20, 'a').has_value()) << "shrinking passes";
  EXPECT_TRUE(store().objects().remove(ada_, "ada/b").has_value());
  EXPECT_EQ(usage("ada").used, 50u) << "b in the trash still counts";
  // The trashed b's 30 bytes give way to c's 30, so use stays at 50.
  EXPECT_TRUE(commit("ada/c", 30, 'c').has_value()) << "and makes way";
  EXPECT_EQ(usage("ada").used, 50u);
}

TEST_F(QuotaTest, UseIsTheSizeUsersSeeHoweverChunksAreShared) {
  // Quota 0 means no limit, as the 100000-byte commit at the end shows.
  ASSERT_TRUE(store().accounts().set_quota(root_, "ada", 0).has_value());
  put(ada_, "0123456789");
  ASSERT_TRUE(store()
                  .objects()
                  .commit(ada_, manifest_of("ada/thrice", {"0123456789", "0123456789", "0123456789"}))
                  .has_value());
  ASSERT_TRUE(store().objects().commit(ada_, manifest_of("ada/copy", {"0123456789"})).has_value());
  // Use sums object sizes: 3 × 10 + 10 = 40, though the chunk is stored once.
  EXPECT_EQ(usage("ada"), (Usage{40, 0})) << "one chunk file, 40 bytes of objects";
  ASSERT_TRUE(store().objects().remove(ada_, "ada/thrice").has_value());
  EXPECT_EQ(usage("ada").used, 40u) << "in the trash";
  ASSERT_TRUE(store().trash().empty(ada_).has_value());
  // With the trash emptied, only ada/copy's 10 bytes remain.
  EXPECT_EQ(usage("ada").used, 10u);
  EXPECT_TRUE(commit("ada/big", 100'000).has_value()) << "no quota, no limit";
}

TEST_F(QuotaTest, RoomForContentReceivedInPieces) {
  ASSERT_TRUE(commit("ada/a", 60).has_value());
  // check_room asks about bytes not yet committed: 60 + 40 fits and 60 + 41 does not.
  EXPECT_TRUE(store().objects().check_room(ada_, 40).has_value());
  auto refused = store().objects().check_room(ada_, 41);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::OverQuota);
  // An account that no longer exists gives NoSuchUser rather than a pass.
  EXPECT_EQ(store().objects().check_room(Account{"gone", "", false}, 1).error().kind, Kind::NoSuchUser);
}

TEST_F(QuotaTest, OnlyAdministratorsSetQuotas) {
  const Account bob = make_account("bob");
  EXPECT_EQ(store().accounts().set_quota(bob, "ada", 0).error().kind, Kind::NotAdmin);
  EXPECT_EQ(store().accounts().set_quota(root_, "nobody", 10).error().kind, Kind::NoSuchUser);
  // A quota above MAX_QUOTA is refused as invalid and leaves the old quota of 100 in place.
  auto too_big = store().accounts().set_quota(root_, "ada", MAX_QUOTA + 1);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, Kind::InvalidRequest);
  EXPECT_EQ(usage("ada").quota, 100u);

  // The quota is the last field of the new account, here 5000.
  auto created = store().accounts().admin_create(root_, {"cy", "cy@example.org", "pw-cy-long", false, 5000});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(usage("cy"), (Usage{0, 5000}));
}

TEST_F(QuotaTest, AnOlderDatabaseHasItsUseCountedWhenMigrated) {
  // Only the embedded SQLite metadata can be built as an older version's file.
  if (!embedded_metadata()) GTEST_SKIP() << "about a SQLite file of an older server";
  store_.reset();
  std::filesystem::remove(dir_ / "meta.db");
  {
    // older_database(2) gives a database at schema version 2, into which rows are inserted
    // directly.
    auto v2 = older_database(2);
    ASSERT_NE(v2, nullptr);
    auto inserted = v2->write([&](SqlConnection& db) -> std::expected<void, StoreError> {
      for (const char* name : {"ada", "adab", "root"}) {
        const std::string n(name);
        auto added = run(db,
                         "INSERT INTO accounts (name, email, password_hash, admin, s3_access_key, created_at) "
                         "VALUES (?1, ?2, 'x', ?3, ?4, 0)",
                         n, n + "@example.org", n == "root", "KV" + n);
        if (!added) return added;
      }
      // The objects' chunk lists do not matter here: only their sizes are summed.
      return run(db,
                 "INSERT INTO objects (key, version, size, mtime, class, chunks) VALUES "
                 "('ada/a', 0, 60, 0, 0, x''), ('ada/b', 0, 30, 0, 0, x''), ('adab/x', 0, 1000, 0, 0, x'')");
    });
    ASSERT_TRUE(inserted.has_value()) << to_string(inserted.error());
  }
  open_store();
  EXPECT_EQ(usage("ada"), (Usage{90, 0}));
  // adab/x starts with "ada" but not with "ada/", so ada's total is 60 + 30 = 90 and adab's is
  // 1000.
  EXPECT_EQ(usage("adab"), (Usage{1000, 0})) << "a name that starts like another one";
  EXPECT_EQ(usage("root"), (Usage{0, 0}));
}

}  // namespace
}  // namespace kelvo::server
