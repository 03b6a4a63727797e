/*
 * Tests what the store keeps after a delete or an overwrite. A deleted object becomes a trash
 * entry and replaced content becomes a version; both still count toward the account's used bytes
 * and keep their chunks until a purge, an expiry by the collector, room-making at the quota or the
 * account's deletion releases them. TrashTest reopens with zero chunk grace, so a chunk nothing
 * holds is gone after the next collect(), which first advances the clock one second. Other tests
 * cover restoring beside a taken key, all-or-nothing batches, isolation between accounts, the
 * delete that ends a rename, and migration from an older database.
 */
#include "server/store/trash.h"

#include <gtest/gtest.h>

#include "server/store/quota.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"
#include "server/store/versions.h"
#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using testing::bytes_of;
using Kind = StoreError::Kind;

constexpr std::int64_t DAY = 24 * 3600;

// TrashTest: ada and bob on a store whose chunks go as soon as nothing holds them.
class TrashTest : public testing::StoreFixture {
 protected:
  // options_ is read only at open, so zero grace needs the reopen; the accounts are made on the
  // reopened store.
  void SetUp() override {
    StoreFixture::SetUp();
    options_.chunk_grace_secs = 0;
    reopen();
    root_ = make_account("root", true);
    ada_ = make_account("ada");
    bob_ = make_account("bob");
  }

  ObjectStore& objects() { return store().objects(); }
  Trash& trash() { return store().trash(); }
  Versions& versions() { return store().versions(); }

  // Every chunk is read as ada with verification, and a failure comes back as its error text in
  // angle brackets, so tests compare content and errors as plain strings.
  std::string read_object(const std::string& key) {
    auto m = objects().get(ada_, key);
    if (!m) return "<" + to_string(m.error()) + ">";
    std::string content;
    for (const ChunkRef& ref : m->chunks) {
      auto bytes = store().chunks().read(ada_, ref.hash, ChunkStore::Verify::Yes);
      if (!bytes) return "<" + to_string(bytes.error()) + ">";
      content.append((*bytes)->bytes().begin(), (*bytes)->bytes().end());
    }
    return content;
  }

  bool file_of(const std::string& content) { return stored(hash_chunk(bytes_of(content))); }

  // collect runs the collector a second later, so that released chunks are past their grace.
  GcReport collect() {
    now_ += 1;
    auto report = store().collect_garbage();
    EXPECT_TRUE(report.has_value()) << to_string(report.error());
    return report.value_or(GcReport{});
  }

  // Listing users takes an admin, hence root_; a name not listed counts as 0.
  std::uint64_t used(const std::string& name) {
    const auto users = store().accounts().list_users(root_).value();
    for (const UserRecord& u : users)
      if (u.name == name) return u.used;
    return 0;
  }

  std::vector<std::string> trash_keys(const Account& account) {
    std::vector<std::string> keys;
    const auto entries = trash().list(account, std::nullopt).value();
    for (const TrashEntry& e : entries) keys.push_back(e.key);
    return keys;
  }

  // The front entry is the newest deletion, since the trash lists newest first (see the rename
  // test), so this returns the id of the entry just made, or 0 if none appeared.
  std::int64_t delete_to_trash(const std::string& key) {
    EXPECT_TRUE(objects().remove(ada_, key).has_value()) << key;
    auto listed = trash().list(ada_, std::nullopt).value();
    return listed.empty() ? 0 : listed.front().id;
  }

  Account root_, ada_, bob_;
};

TEST_F(TrashTest, ADeleteGoesToTheTrashAndARestoreBringsItBack) {
  ASSERT_TRUE(upload(ada_, "ada/docs/a.txt", {"alpha"}));
  const std::int64_t deleted_at = now_;
  const std::int64_t id = delete_to_trash("ada/docs/a.txt");
  EXPECT_EQ(objects().stat(ada_, "ada/docs/a.txt").error().kind, Kind::NoSuchKey);
  EXPECT_TRUE(objects().list(ada_, "ada/", std::nullopt).value().keys.empty()) << "not listed any more";
  EXPECT_EQ(trash().list(ada_, std::nullopt).value(),
            (std::vector<TrashEntry>{{id, "ada/docs/a.txt", 5, 1000, deleted_at, deleted_at + 30 * DAY}}));
  EXPECT_EQ(used("ada"), 5u) << "the trash counts";
  // Even after a collection with zero grace the chunk remains, because the trash entry holds it.
  collect();
  EXPECT_TRUE(file_of("alpha")) << "the trash holds its chunks";

  auto restored = trash().restore(ada_, std::vector<std::int64_t>{id});
  ASSERT_TRUE(restored.has_value()) << to_string(restored.error());
  EXPECT_EQ(*restored, (std::vector<RestoredEntry>{{id, "ada/docs/a.txt"}}));
  EXPECT_EQ(read_object("ada/docs/a.txt"), "alpha");
  EXPECT_TRUE(trash_keys(ada_).empty());
  EXPECT_EQ(used("ada"), 5u);
  // The first restore consumed the entry, so the same id is now unknown.
  EXPECT_EQ(trash().restore(ada_, std::vector<std::int64_t>{id}).error().kind, Kind::NoSuchEntry) << "only once";
}

TEST_F(TrashTest, ARestoreOntoATakenKeyGoesBesideIt) {
  const struct {
    const char* key;
    const char* first;
    const char* second;
  } cases[] = {
      {"ada/docs/a.txt", "ada/docs/a (ripristinato).txt", "ada/docs/a (ripristinato 2).txt"},
      {"ada/archive.tar.gz", "ada/archive.tar (ripristinato).gz", "ada/archive.tar (ripristinato 2).gz"},
      {"ada/Makefile", "ada/Makefile (ripristinato)", "ada/Makefile (ripristinato 2)"},
  };
  // Each case keeps two trashed copies of a key and a live third one, then restores both in one
  // call; the suffix goes before the last dot, or at the end when there is none, and the second
  // restore under the same key is numbered 2.
  for (const auto& c : cases) {
    ASSERT_TRUE(upload(ada_, c.key, {"old one"}));
    const std::int64_t first = delete_to_trash(c.key);
    ASSERT_TRUE(upload(ada_, c.key, {"old two"}));
    const std::int64_t second = delete_to_trash(c.key);
    ASSERT_TRUE(upload(ada_, c.key, {"the new one"}));

    auto restored = trash().restore(ada_, std::vector<std::int64_t>{first, second});
    ASSERT_TRUE(restored.has_value()) << to_string(restored.error());
    EXPECT_EQ(*restored, (std::vector<RestoredEntry>{{first, c.first}, {second, c.second}})) << c.key;
    EXPECT_EQ(read_object(c.key), "the new one");
    EXPECT_EQ(read_object(c.first), "old one");
    EXPECT_EQ(read_object(c.second), "old two");
  }
}

TEST_F(TrashTest, ARestoreOrPurgeRefusingOneEntryChangesNothing) {
  ASSERT_TRUE(upload(ada_, "ada/a", {"a"}));
  const std::int64_t id = delete_to_trash("ada/a");
  // The refused batches are an unknown id beside a good one, the same id twice, and an empty list.
  for (const std::vector<std::int64_t>& ids :
       {std::vector<std::int64_t>{id, id + 100}, std::vector<std::int64_t>{id, id}, std::vector<std::int64_t>{}}) {
    EXPECT_FALSE(trash().restore(ada_, ids).has_value());
    EXPECT_FALSE(trash().purge(ada_, ids).has_value());
  }
  EXPECT_EQ(trash_keys(ada_), std::vector<std::string>{"ada/a"});
  // Nothing came back either: the key is still missing from the live objects.
  EXPECT_EQ(objects().stat(ada_, "ada/a").error().kind, Kind::NoSuchKey);
}

// A chunk of the purged entry is also held by another object, an earlier version or another
// trash entry: it stays until that holder goes too.
TEST_F(TrashTest, APurgeFreesAChunkOnlyWhenNothingElseHoldsIt) {
  enum class Holder { Object, Version, TrashEntry };
  for (Holder holder : {Holder::Object, Holder::Version, Holder::TrashEntry}) {
    // The holder kinds share ada's keys across iterations; each iteration ends with nothing used,
    // so the next starts from an empty account.
    SCOPED_TRACE(static_cast<int>(holder));
    ASSERT_TRUE(upload(ada_, "ada/purged", {"shared", "own"}));
    ASSERT_TRUE(upload(ada_, "ada/holder", {"shared"}));
    // Overwriting the holder turns its "shared" content into a version.
    if (holder == Holder::Version) ASSERT_TRUE(upload(ada_, "ada/holder", {"newer"}));
    if (holder == Holder::TrashEntry) delete_to_trash("ada/holder");
    const std::int64_t id = delete_to_trash("ada/purged");

    // purge returns how many entries it removed; the collection after it frees "own", held by
    // nothing else.
    EXPECT_EQ(trash().purge(ada_, std::vector<std::int64_t>{id}).value(), 1u);
    collect();
    EXPECT_FALSE(file_of("own"));
    EXPECT_TRUE(file_of("shared"));

    // Now the holder goes for good.
    if (holder == Holder::Object) ASSERT_TRUE(objects().remove(ada_, "ada/holder").has_value());
    if (holder == Holder::Version) {
      const auto kept = versions().list(ada_, "ada/holder").value();
      // Restoring the kept version makes "shared" current again, so the remove below sends it to
      // the trash, where emptying can release it.
      for (const ObjectVersion& v : kept) ASSERT_TRUE(versions().restore(ada_, "ada/holder", v.id).has_value());
      ASSERT_TRUE(objects().remove(ada_, "ada/holder").has_value());
    }
    EXPECT_GE(trash().empty(ada_).value(), 1u);
    if (holder == Holder::Version) {
      // What is left are the "newer" versions made by the restores; each is brought back, deleted
      // and emptied one at a time so that no version remains.
      const auto newer = versions().list(ada_, "ada/holder").value();
      for (const ObjectVersion& v : newer) {
        ASSERT_TRUE(versions().restore(ada_, "ada/holder", v.id).has_value());
        ASSERT_TRUE(objects().remove(ada_, "ada/holder").has_value());
        EXPECT_EQ(trash().empty(ada_).value(), 1u);
      }
    }
    collect();
    EXPECT_FALSE(file_of("shared"));
    EXPECT_EQ(used("ada"), 0u);
  }
}

TEST_F(TrashTest, AnOverwriteKeepsTheEarlierVersionAndARestoreSwapsThem) {
  // The change takes effect only after a reopen.
  options_.max_versions = 2;
  reopen();
  ASSERT_TRUE(upload(ada_, "ada/notes", {"one"}));
  now_ += 10;
  ASSERT_TRUE(upload(ada_, "ada/notes", {"two"}));
  now_ += 10;
  ASSERT_TRUE(upload(ada_, "ada/notes", {"three"}));
  auto listed = versions().list(ada_, "ada/notes").value();
  ASSERT_EQ(listed.size(), 2u);
  // Both kept versions hold 3 bytes, "two" and "one", newest first; "two" was replaced at the
  // current time by "three".
  EXPECT_EQ(listed[0].size, 3u) << "newest first: two";
  EXPECT_EQ(listed[0].replaced_at, now_);
  EXPECT_EQ(listed[0].purge_at, now_ + 30 * DAY);
  EXPECT_EQ(listed[1].size, 3u) << "then one";
  // Used is 3 + 3 + 5: both versions and the current "three".
  EXPECT_EQ(used("ada"), 11u) << "every version counts";

  // Restoring "one" turns the current "three" into the newest version, keeps "two", and leaves
  // used at 11.
  ASSERT_TRUE(versions().restore(ada_, "ada/notes", listed[1].id).has_value());
  EXPECT_EQ(read_object("ada/notes"), "one");
  auto after = versions().list(ada_, "ada/notes").value();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].size, 5u) << "the replaced current one, three, is the newest version";
  EXPECT_EQ(after[1].id, listed[0].id);
  EXPECT_EQ(used("ada"), 11u);

  // The overwrite by "four" makes "one" a version, which would give three versions, so the oldest,
  // "two", goes; used becomes 4 for "four", 3 for "one" and 5 for "three".
  ASSERT_TRUE(upload(ada_, "ada/notes", {"four"}));
  EXPECT_EQ(versions().list(ada_, "ada/notes").value().size(), 2u) << "at most max_versions";
  collect();
  EXPECT_FALSE(file_of("two")) << "the oldest went";
  EXPECT_EQ(used("ada"), 4u + 3u + 5u);
}

TEST_F(TrashTest, WhatHoldsNothingToGoBackToIsNotKept) {
  // An object with no pieces is the folder marker "ada/Foto/"; overwriting it keeps no version and
  // deleting it leaves no trash entry.
  ASSERT_TRUE(upload(ada_, "ada/Foto/", {}));
  ASSERT_TRUE(upload(ada_, "ada/Foto/", {}));
  ASSERT_TRUE(objects().remove(ada_, "ada/Foto/").has_value());
  ASSERT_TRUE(upload(ada_, "ada/same", {"same bytes"}));
  ASSERT_TRUE(upload(ada_, "ada/same", {"same bytes"}));
  EXPECT_TRUE(trash_keys(ada_).empty()) << "folder markers go at once";
  EXPECT_TRUE(versions().list(ada_, "ada/Foto/").value().empty());
  EXPECT_TRUE(versions().list(ada_, "ada/same").value().empty()) << "the same content again";
}

TEST_F(TrashTest, TheCollectorPurgesWhatIsOlderThanTheTrashDays) {
  options_.trash_days = 2;
  reopen();
  ASSERT_TRUE(upload(ada_, "ada/gone", {"gone"}));
  ASSERT_TRUE(upload(ada_, "ada/kept", {"first"}));
  ASSERT_TRUE(upload(ada_, "ada/kept", {"second"}));
  delete_to_trash("ada/gone");
  // collect() adds a second, so this collection runs 2 days less 1 second after the deletion and
  // the overwrite, and purges nothing.
  now_ += 2 * DAY - 2;
  EXPECT_EQ(collect().retained_purged, 0u);
  EXPECT_EQ(trash_keys(ada_).size(), 1u);
  // One second later both are exactly two days old, and both go in the same collection.
  EXPECT_EQ(collect().retained_purged, 2u) << "the trash entry and the version, two days on";
  EXPECT_TRUE(trash_keys(ada_).empty());
  EXPECT_TRUE(versions().list(ada_, "ada/kept").value().empty());
  // A further collection frees the chunks of the purged entries, leaving only "second", 6 bytes,
  // in use.
  collect();
  EXPECT_FALSE(file_of("gone"));
  EXPECT_FALSE(file_of("first"));
  EXPECT_EQ(used("ada"), 6u);
}

TEST_F(TrashTest, AnotherAccountNeverSeesNorTouchesThem) {
  ASSERT_TRUE(upload(ada_, "ada/secret", {"one"}));
  ASSERT_TRUE(upload(ada_, "ada/secret", {"two"}));
  const std::int64_t version = versions().list(ada_, "ada/secret").value().front().id;
  const std::int64_t entry = delete_to_trash("ada/secret");
  ASSERT_TRUE(upload(bob_, "bob/secret", {"bob's"}));

  EXPECT_TRUE(trash_keys(bob_).empty());
  // For bob, ada's entry reads as missing rather than as forbidden, and emptying his own trash
  // removes nothing.
  EXPECT_EQ(trash().restore(bob_, std::vector<std::int64_t>{entry}).error().kind, Kind::NoSuchEntry);
  EXPECT_EQ(trash().purge(bob_, std::vector<std::int64_t>{entry}).error().kind, Kind::NoSuchEntry);
  EXPECT_EQ(trash().empty(bob_).value(), 0u);
  // Versions are addressed by key, so a key outside bob's home is refused as such.
  EXPECT_EQ(versions().list(bob_, "ada/secret").error().kind, Kind::OutsideHome);
  EXPECT_EQ(versions().restore(bob_, "ada/secret", version).error().kind, Kind::OutsideHome);
  // A version id is found only under its own account and its own key.
  EXPECT_EQ(versions().restore(bob_, "bob/secret", version).error().kind, Kind::NoSuchEntry);
  EXPECT_EQ(versions().restore(ada_, "ada/other", version).error().kind, Kind::NoSuchEntry) << "another key";
  EXPECT_EQ(trash_keys(ada_), std::vector<std::string>{"ada/secret"});
  EXPECT_EQ(versions().list(ada_, "ada/secret").value().size(), 1u);
  EXPECT_EQ(read_object("ada/secret"), "<no such key: ada/secret>");
}

// remove with a second key ends a rename: the copy under the new name already has the source's
// content.
TEST_F(TrashTest, TheDeleteThatEndsARenameDropsTheSourceAndItsVersionsFollow) {
  ASSERT_TRUE(upload(ada_, "ada/old name", {"v1"}));
  ASSERT_TRUE(upload(ada_, "ada/old name", {"v2"}));
  Manifest copy = objects().get(ada_, "ada/old name").value();
  copy.key = "ada/new name";
  ASSERT_TRUE(objects().commit(ada_, copy).has_value());
  ASSERT_TRUE(objects().remove(ada_, "ada/old name", "ada/new name").has_value());
  EXPECT_TRUE(trash_keys(ada_).empty());
  // The source's earlier "v1" now sits under the new name, and nothing went to the trash; used is
  // 2 for "v2" plus 2 for "v1".
  EXPECT_EQ(versions().list(ada_, "ada/new name").value().size(), 1u);
  EXPECT_EQ(used("ada"), 4u);

  // A source whose content is no longer the copy's is deleted as any other.
  ASSERT_TRUE(upload(ada_, "ada/a", {"aaa"}));
  ASSERT_TRUE(upload(ada_, "ada/b", {"bbb"}));
  ASSERT_TRUE(objects().remove(ada_, "ada/a", "ada/b").has_value());
  // Even naming itself as the destination, b goes to the trash like any other delete.
  ASSERT_TRUE(objects().remove(ada_, "ada/b", "ada/b").has_value());
  // The newest deletion comes first.
  EXPECT_EQ(trash_keys(ada_), (std::vector<std::string>{"ada/b", "ada/a"}));
}

TEST_F(TrashTest, AFullAccountMakesRoomFromTheOldestKeptFirst) {
  // A quota of 30 bytes makes room for exactly three 10-byte contents.
  ASSERT_TRUE(store().accounts().set_quota(root_, "ada", 30).has_value());
  ASSERT_TRUE(upload(ada_, "ada/a", {std::string(10, 'a')}));
  ASSERT_TRUE(upload(ada_, "ada/b", {std::string(10, 'b')}));
  delete_to_trash("ada/a");
  ASSERT_TRUE(upload(ada_, "ada/b", {std::string(10, 'c')})) << "b's first content becomes a version";
  EXPECT_EQ(used("ada"), 30u);

  // This upload would reach 40 bytes, so the oldest thing kept, a's trash entry, goes and used
  // stays at 30.
  ASSERT_TRUE(upload(ada_, "ada/d", {std::string(10, 'd')})) << "the trash entry of a, the oldest, makes way";
  EXPECT_TRUE(trash_keys(ada_).empty());
  EXPECT_EQ(versions().list(ada_, "ada/b").value().size(), 1u);
  // The overwrite adds "c" as a version, so the older version "b" goes and 30 bytes remain in use.
  ASSERT_TRUE(upload(ada_, "ada/b", {std::string(10, 'e')})) << "replacing at the quota still works";
  EXPECT_EQ(used("ada"), 30u);
  // Live objects hold 20 bytes; even dropping the 10 kept bytes, 20 + 21 = 41 exceeds 30, so the
  // manifest is refused.
  auto refused = objects().put_manifest(ada_, manifest_of("ada/big", {std::string(21, 'f')}));
  ASSERT_FALSE(refused.has_value()) << "what is kept only in case never covers more than itself";
  EXPECT_EQ(refused.error().kind, Kind::OverQuota);
}

TEST_F(TrashTest, DeletingAnAccountReleasesWhatItKept) {
  ASSERT_TRUE(upload(ada_, "ada/x", {"x1"}));
  ASSERT_TRUE(upload(ada_, "ada/x", {"x2"}));
  delete_to_trash("ada/x");
  // Deleting ada releases both her version of "x1" and her trash entry of "x2", and the collection
  // then frees both chunks.
  ASSERT_TRUE(store().accounts().delete_user(root_, "ada").has_value());
  collect();
  EXPECT_FALSE(file_of("x1"));
  EXPECT_FALSE(file_of("x2"));
}

TEST_F(TrashTest, AnOlderDatabaseGainsTheTrashWhenMigrated) {
  if (!embedded_metadata()) GTEST_SKIP() << "about a SQLite file of an older server";
  store_.reset();
  // Without these files, older_database builds a new schema at version 4 instead of opening the
  // fixture's current one.
  for (const char* name : {"meta.db", "meta.db-wal", "meta.db-shm"}) std::filesystem::remove(dir_ / name);
  {
    // The block closes this database before open_store, which opens the same file.
    auto v4 = older_database(4);
    ASSERT_NE(v4, nullptr);
    // The rows go in as raw SQL in version 4's layout: ada's account, an empty object and a link
    // to it expiring 100 seconds ahead.
    auto inserted = v4->write([&](SqlConnection& db) -> std::expected<void, StoreError> {
      STORE_TRY(run(db,
                    "INSERT INTO accounts (name, email, password_hash, admin, s3_access_key, created_at) "
                    "VALUES ('ada', 'ada@example.org', 'x', 0, 'KVada', 0)"));
      STORE_TRY(run(db,
                    "INSERT INTO objects (key, version, size, mtime, class, chunks) VALUES "
                    "('ada/old', 0, 0, 0, 3, x'')"));
      return run(db,
                 "INSERT INTO links (id_hash, key, account, expires_at) VALUES (x'0011223344556677', "
                 "'ada/old', 'ada', ?1)",
                 now_.load() + 100);
    });
    ASSERT_TRUE(inserted.has_value()) << to_string(inserted.error());
  }
  // ada_ still names the migrated 'ada' row, since the fixture's Account holds only name, e-mail
  // and admin.
  open_store();
  EXPECT_EQ(store().links().list(ada_).value(),
            (std::vector<LinkInfo>{{"0011223344556677", "ada/old", std::nullopt, std::nullopt, now_.load() + 100, 0}}));
  // The migrated object goes to the trash, a table version 4 lacked.
  ASSERT_TRUE(objects().remove(ada_, "ada/old").has_value());
  EXPECT_EQ(trash_keys(ada_), std::vector<std::string>{"ada/old"});
}

}  // namespace
}  // namespace kelvo::server
