#include "server/store/object_store.h"

#include <gtest/gtest.h>

#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using testing::bytes_of;
using Kind = StoreError::Kind;

class ObjectStoreTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ada_ = make_account("ada");
    bob_ = make_account("bob");
  }
  ObjectStore& objects() { return store().objects(); }

  std::string read_object(const Account& account, const std::string& key) {
    auto m = objects().get(account, key);
    if (!m) return "<" + to_string(m.error()) + ">";
    std::string content;
    for (const ChunkRef& ref : m->chunks) {
      auto bytes = store().chunks().read(account, ref.hash, ChunkStore::Verify::Yes);
      if (!bytes) return "<" + to_string(bytes.error()) + ">";
      content.append((*bytes)->bytes().begin(), (*bytes)->bytes().end());
    }
    return content;
  }

  bool file_of(const std::string& content) { return stored(hash_chunk(bytes_of(content))); }

  Account ada_, bob_;
};

TEST_F(ObjectStoreTest, UploadFlowStoresTheObject) {
  Manifest m = manifest_of("ada/notes.txt", {"first part ", "second part"}, 1234);
  m.content_type = "text/plain";
  auto want = objects().put_manifest(ada_, m);
  ASSERT_TRUE(want.has_value()) << to_string(want.error());
  ASSERT_EQ(want->size(), 2u);
  for (const std::string piece : {"first part ", "second part"}) put(ada_, piece);

  auto cls = objects().commit(ada_, m);
  ASSERT_TRUE(cls.has_value()) << to_string(cls.error());
  EXPECT_EQ(*cls, DurabilityClass::Durable);

  EXPECT_EQ(objects().get(ada_, "ada/notes.txt").value(), m);
  EXPECT_EQ(objects().stat(ada_, "ada/notes.txt").value(), (ObjectStat{22, 1234, DurabilityClass::Durable}));
  EXPECT_EQ(read_object(ada_, "ada/notes.txt"), "first part second part");
  EXPECT_TRUE(objects().put_manifest(ada_, m).value().empty()) << "a second upload sends nothing";
}

TEST_F(ObjectStoreTest, CommitWithMissingChunksIsRefusedAndChangesNothing) {
  put(ada_, "have");
  auto commit = objects().commit(ada_, manifest_of("ada/f", {"have", "lack", "lack too"}));
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().kind, Kind::MissingChunks);
  EXPECT_EQ(code(commit.error()), 422);
  EXPECT_EQ(to_string(commit.error()), "commit refused: 2 chunks missing");
  EXPECT_EQ(objects().stat(ada_, "ada/f").error().kind, Kind::NoSuchKey);
}

TEST_F(ObjectStoreTest, FolderMarkersAndEmptyObjectsNeedNoChunks) {
  for (const char* key : {"ada/Foto/", "ada/empty.txt"}) {
    EXPECT_TRUE(objects().put_manifest(ada_, manifest_of(key, {})).value().empty());
    ASSERT_TRUE(objects().commit(ada_, manifest_of(key, {})).has_value()) << key;
    EXPECT_EQ(objects().stat(ada_, key).value().size, 0u);
  }
}

TEST_F(ObjectStoreTest, ManifestsBreakingTheRulesAreRefused) {
  options_.max_chunks = 3;
  options_.max_key_bytes = 32;
  reopen();
  const ChunkHash any = put(ada_, "x");
  auto with = [](std::function<void(Manifest&)> change) {
    Manifest m = manifest_of("ada/f", {"x"});
    change(m);
    return m;
  };
  struct Case {
    const char* name;
    Manifest manifest;
    Kind kind;
    const char* text;  // nullptr: not checked
  };
  const Case cases[] = {
      {"empty key", with([](Manifest& m) { m.key = ""; }), Kind::InvalidKey, "invalid key: empty"},
      {"key too long", with([](Manifest& m) { m.key = "ada/" + std::string(29, 'k'); }), Kind::InvalidKey,
       "invalid key: longer than 32 bytes"},
      {"NUL in key", with([](Manifest& m) { m.key = std::string("ada/a\0b", 7); }), Kind::InvalidKey, nullptr},
      {"other home", with([](Manifest& m) { m.key = "bob/f"; }), Kind::OutsideHome, "outside your home: bob/f"},
      {"name without slash", with([](Manifest& m) { m.key = "ada"; }), Kind::OutsideHome, nullptr},
      {"longer name", with([](Manifest& m) { m.key = "adam/f"; }), Kind::OutsideHome, nullptr},
      {"version", with([](Manifest& m) { m.version = 1; }), Kind::InvalidManifest,
       "invalid manifest: unsupported version 1"},
      {"size", with([](Manifest& m) { m.size = 2; }), Kind::InvalidManifest,
       "invalid manifest: manifest size 2 does not match chunk lengths sum 1"},
      {"gap", with([&](Manifest& m) {
         m.chunks.push_back({any, 2, 1});
         m.size = 3;
       }),
       Kind::InvalidManifest, nullptr},
      {"too many chunks", with([&](Manifest& m) {
         m.chunks = {{any, 0, 1}, {any, 1, 1}, {any, 2, 1}, {any, 3, 1}};
         m.size = 4;
       }),
       Kind::InvalidManifest, "invalid manifest: more than 3 chunks"},
      {"chunk above 4 MiB", with([&](Manifest& m) {
         m.chunks = {{any, 0, CHUNK_SIZE + 1}};
         m.size = CHUNK_SIZE + 1;
       }),
       Kind::InvalidManifest, nullptr},
      {"one hash two lengths", with([&](Manifest& m) {
         m.chunks = {{any, 0, 1}, {any, 1, 2}};
         m.size = 3;
       }),
       Kind::InvalidManifest, nullptr},
      {"content type too long", with([](Manifest& m) { m.content_type = std::string(256, 't'); }),
       Kind::InvalidManifest, nullptr},
  };
  const auto error_of = [](const auto& result) { return result ? std::optional<StoreError>() : result.error(); };
  for (const Case& c : cases) {
    for (auto refused :
         {error_of(objects().put_manifest(ada_, c.manifest)), error_of(objects().commit(ada_, c.manifest))}) {
      ASSERT_TRUE(refused.has_value()) << c.name;
      EXPECT_EQ(refused->kind, c.kind) << c.name << ": " << to_string(*refused);
      if (c.text) {
        EXPECT_EQ(to_string(*refused), c.text) << c.name;
      }
    }
  }
}

TEST_F(ObjectStoreTest, ChunkLengthMustMatchTheStoredChunk) {
  const ChunkHash h = put(ada_, "four");
  Manifest m;
  m.key = "ada/f";
  m.chunks = {{h, 0, 5}};
  m.size = 5;
  auto commit = objects().commit(ada_, m);
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().kind, Kind::ChunkLengthMismatch);
}

TEST_F(ObjectStoreTest, SharedChunksSurviveUntilTheLastObjectGoesAndTheGracePasses) {
  options_.chunk_grace_secs = 600;
  reopen();
  ASSERT_TRUE(upload(ada_, "ada/one", {"shared", "only one"}));
  ASSERT_TRUE(upload(ada_, "ada/two", {"shared", "only two", "shared"}));
  const auto gc = [&] { return store().collect_garbage().value().chunks.chunks_removed; };

  ASSERT_TRUE(objects().remove(ada_, "ada/one").has_value());
  ASSERT_EQ(store().trash().empty(ada_).value(), 1u) << "from the trash too";
  now_ += 601;
  EXPECT_EQ(gc(), 1u) << "only 'only one' is unreferenced";
  EXPECT_FALSE(file_of("only one"));
  EXPECT_EQ(read_object(ada_, "ada/two"), "sharedonly twoshared");

  ASSERT_TRUE(objects().remove(ada_, "ada/two").has_value());
  ASSERT_EQ(store().trash().empty(ada_).value(), 1u);
  now_ += 599;
  EXPECT_EQ(gc(), 0u) << "inside the grace";
  EXPECT_TRUE(file_of("shared"));
  EXPECT_TRUE(file_of("only two"));
  now_ += 2;
  EXPECT_EQ(gc(), 2u);
  EXPECT_FALSE(file_of("shared"));
  EXPECT_FALSE(file_of("only two"));
}

TEST_F(ObjectStoreTest, OverwriteReleasesChunksTheNewVersionDropped) {
  options_.chunk_grace_secs = 0;
  options_.max_versions = 0;  // the replaced content is not kept
  reopen();
  ASSERT_TRUE(upload(ada_, "ada/f", {"kept", "dropped"}));
  ASSERT_TRUE(upload(ada_, "ada/f", {"kept", "added"}));
  now_ += 1;
  EXPECT_EQ(store().collect_garbage().value().chunks.chunks_removed, 1u);
  EXPECT_FALSE(file_of("dropped"));
  EXPECT_EQ(read_object(ada_, "ada/f"), "keptadded");
}

TEST_F(ObjectStoreTest, DeleteOfUnknownKeyIsNotFound) {
  auto removed = objects().remove(ada_, "ada/none");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(code(removed.error()), 404);
  EXPECT_EQ(to_string(removed.error()), "no such key: ada/none");
}

TEST_F(ObjectStoreTest, AccountsNeverReachEachOthersKeys) {
  ASSERT_TRUE(upload(bob_, "bob/private", {"bob's"}));
  for (auto outcome :
       {objects().stat(ada_, "bob/private").error(), objects().get(ada_, "bob/private").error(),
        objects().remove(ada_, "bob/private").error(), objects().list(ada_, "bob/", std::nullopt).error(),
        objects().list(ada_, "b", std::nullopt).error()}) {
    EXPECT_EQ(outcome.kind, Kind::OutsideHome);
    EXPECT_EQ(code(outcome), 403);
  }
  EXPECT_TRUE(objects().stat(bob_, "bob/private").has_value());
  EXPECT_TRUE(objects().list(ada_, "", std::nullopt).value().keys.empty());
}

TEST_F(ObjectStoreTest, ListingPagesWalkEveryKeyInOrder) {
  auto writer = make_account("carol");
  std::vector<std::string> expected;
  for (int i = 0; i < 53; ++i) {
    std::string key = "carol/d/" + std::to_string(1000 + i * 7 % 53);
    ASSERT_TRUE(objects().commit(writer, manifest_of(key, {})).has_value());
    expected.push_back(key);
  }
  for (const char* other : {"carol/e", "carol/c", "carol/d"})
    ASSERT_TRUE(objects().commit(writer, manifest_of(other, {})).has_value());
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto page = objects().list(writer, "carol/d/", cursor, 5);
    ASSERT_TRUE(page.has_value()) << to_string(page.error());
    EXPECT_LE(page->keys.size(), 5u);
    seen.insert(seen.end(), page->keys.begin(), page->keys.end());
    cursor = page->cursor;
    ++pages;
  } while (cursor);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(pages, 11);
}

TEST_F(ObjectStoreTest, ListingPrefixesAndPageEdges) {
  for (const char* key : {"ada/a", "ada/b/", "ada/b/c", "ada/bc"})
    ASSERT_TRUE(objects().commit(ada_, manifest_of(key, {})).has_value());
  auto keys = [&](std::string prefix) { return objects().list(ada_, prefix, std::nullopt).value().keys; };
  const std::vector<std::string> all = {"ada/a", "ada/b/", "ada/b/c", "ada/bc"};
  EXPECT_EQ(keys(""), all) << "the empty prefix lists the home";
  EXPECT_EQ(keys("ad"), all);
  EXPECT_EQ(keys("ada/"), all);
  EXPECT_EQ(keys("ada/b"), (std::vector<std::string>{"ada/b/", "ada/b/c", "ada/bc"}));
  EXPECT_EQ(keys("ada/b/"), (std::vector<std::string>{"ada/b/", "ada/b/c"}));
  EXPECT_TRUE(keys("ada/z").empty());

  auto exact = objects().list(ada_, "ada/", std::nullopt, 4);
  EXPECT_EQ(exact.value().keys.size(), 4u);
  EXPECT_FALSE(exact->cursor.has_value()) << "a full last page carries no cursor";
}

TEST_F(ObjectStoreTest, CursorsAreCheckedOnReturn) {
  for (const char* key : {"ada/p/1", "ada/p/2", "ada/q"})
    ASSERT_TRUE(objects().commit(ada_, manifest_of(key, {})).has_value());
  auto first = objects().list(ada_, "ada/p/", std::nullopt, 1);
  ASSERT_TRUE(first.value().cursor.has_value());
  EXPECT_EQ(objects().list(ada_, "ada/p/", first->cursor, 1).value().keys, std::vector<std::string>{"ada/p/2"});

  const auto hex = [](std::string s) {
    std::string out;
    for (unsigned char c : s) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  for (const std::string& forged :
       {std::string("not hex!"), std::string("abc"), hex("bob/p/1"), hex("ada/q"), std::string()}) {
    auto page = objects().list(ada_, "ada/p/", forged, 1);
    ASSERT_FALSE(page.has_value()) << forged;
    EXPECT_EQ(page.error().kind, Kind::InvalidCursor) << forged;
    EXPECT_EQ(code(page.error()), 400);
  }
}

TEST_F(ObjectStoreTest, CommitForADeletedAccountIsRefused) {
  auto admin = make_account("root", true);
  put(bob_, "late");
  ASSERT_TRUE(store().accounts().delete_user(admin, "bob").has_value());
  auto commit = objects().commit(bob_, manifest_of("bob/f", {}));
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().kind, Kind::NoSuchUser);
}

TEST_F(ObjectStoreTest, ACommitThatMustNotReplaceLeavesTheObjectAlone) {
  ASSERT_TRUE(upload(ada_, "ada/inbox/a.pdf", {"first"}));
  put(ada_, "second");
  auto refused = objects().commit(ada_, manifest_of("ada/inbox/a.pdf", {"second"}), CommitMode::IfAbsent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::KeyExists);
  EXPECT_EQ(read_object(ada_, "ada/inbox/a.pdf"), "first");
  EXPECT_TRUE(objects().commit(ada_, manifest_of("ada/inbox/b.pdf", {"second"}), CommitMode::IfAbsent).has_value());
}

TEST_F(ObjectStoreTest, ScansReportSizesTimesAndContentTags) {
  ASSERT_TRUE(upload(ada_, "ada/p/1", {"same"}));
  ASSERT_TRUE(upload(ada_, "ada/p/2", {"same"}));
  ASSERT_TRUE(upload(ada_, "ada/p/3", {"other", "bytes"}));
  ASSERT_TRUE(upload(ada_, "ada/q", {"outside the range"}));
  auto all = objects().scan(ada_, "ada/p/", false, "ada/p0", 10);
  ASSERT_TRUE(all.has_value()) << to_string(all.error());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].key, "ada/p/1");
  EXPECT_EQ((*all)[2].size, 10u);
  EXPECT_EQ((*all)[0].tag, (*all)[1].tag) << "same bytes, same tag";
  EXPECT_NE((*all)[0].tag, (*all)[2].tag);
  EXPECT_EQ((*all)[0].tag, ObjectStore::content_tag(objects().get(ada_, "ada/p/1").value().chunks));
  EXPECT_TRUE((*all)[2].tag.ends_with("-2"));
  auto after = objects().scan(ada_, "ada/p/1", true, "ada/p0", 1);
  ASSERT_EQ(after.value().size(), 1u);
  EXPECT_EQ(after->front().key, "ada/p/2");
  EXPECT_EQ(objects().scan(ada_, "bob/", false, "", 10).error().kind, Kind::OutsideHome);
  EXPECT_EQ(objects().scan(ada_, "ada/", false, "zzz", 10).value().size(), 4u) << "never past the home";
}

}  // namespace
}  // namespace kelvo::server
