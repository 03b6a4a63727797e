/*
 * Tests the store as a whole, each on a fresh store from StoreFixture whose clock a test moves by
 * writing now_. They check the directory lock, data kept across reopening, refusal of a newer
 * schema, how error kinds map to protocol codes and reply texts, the ranges of the options, file
 * and folder permissions, when orphan chunks are swept, and use from several threads at once. A
 * test that opens its own store first resets store_, since the directory admits one open store at
 * a time. Tests about the chunk folder or the SQLite file skip themselves when the environment
 * puts those elsewhere.
 */
#include "server/store/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "server/store/schema.h"
#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

class StoreTest : public testing::StoreFixture {};

// The fixture's store is still open here, so this second open must fail; the store opened in the
// last line is a temporary destroyed at once, which leaves TearDown nothing to clash with.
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
  // 20 is the length of "kept across restarts"; the password check proves the account row came
  // back as well as the object.
  EXPECT_EQ(store().objects().stat(ada, "ada/kept").value().size, 20u);
  EXPECT_TRUE(store().accounts().verify_password("ada@example.org", password_of("ada")).has_value());
}

TEST_F(StoreTest, DatabaseFromANewerServerIsRefused) {
  // The store is closed first so that the version is written straight into the metadata while
  // nothing holds it, and the next open reads the raised value.
  store_.reset();
  const std::string newer = std::to_string(schema_version_supported() + 1);
  metadata_text(embedded_metadata() ? "PRAGMA user_version = " + newer
                                    : "UPDATE schema_version SET version = " + newer);
  auto opened = Store::open(options_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, Kind::SchemaTooNew);
}

TEST_F(StoreTest, ErrorCodesFollowTheProtocol) {
  const std::pair<Kind, std::uint16_t> cases[] = {
      {Kind::InvalidKey, 400},     {Kind::InvalidCursor, 400}, {Kind::BadCredentials, 401},
      {Kind::BadToken, 401},       {Kind::OutsideHome, 403},   {Kind::NotAdmin, 403},
      {Kind::NoSuchKey, 404},      {Kind::NoSuchUser, 404},    {Kind::UserExists, 409},
      {Kind::BucketTaken, 409},    {Kind::MissingChunks, 422}, {Kind::Internal, 500},
      {Kind::InvalidSetting, 500}, {Kind::OverQuota, 507},     {Kind::InsufficientStorage, 507},
  };
  // Printing to_string of each kind names the case that failed.
  for (auto [kind, expected] : cases)
    EXPECT_EQ(code(StoreError{kind, ""}), expected) << to_string(StoreError{kind, ""});
}

TEST_F(StoreTest, AServerFailureReachesClientsWithoutTheServersPaths) {
  if (kelvo::testing::test_chunks_elsewhere()) GTEST_SKIP() << "breaks the chunk folder to make a failure";
  auto ada = make_account("ada");
  // With the chunk folder's tmp subfolder gone, the put that follows cannot write its chunk, which
  // yields an Internal failure carrying the path.
  std::filesystem::remove_all(dir_ / "chunks" / "tmp");  // the next chunk cannot be written
  const std::string content = "cannot be kept";
  auto put = store().chunks().put(ada, hash_chunk(testing::bytes_of(content)), testing::bytes_of(content));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(code(put.error()), 500);
  // to_string keeps the whole text, paths included, for the log, while reply_text below hides it
  // from clients.
  EXPECT_NE(to_string(put.error()).find(dir_.string()), std::string::npos) << "the log has the whole story";
  EXPECT_EQ(reply_text(put.error()), "internal error: storage failure");

  // These kinds reply with the generic text even when their own text is only a path.
  for (Kind kind : {Kind::SchemaTooNew, Kind::StoreLocked, Kind::WrongPhotoKey, Kind::InvalidSetting})
    EXPECT_EQ(reply_text(StoreError{kind, dir_.string()}), "internal error: storage failure");
  EXPECT_EQ(reply_text(StoreError{Kind::NoSuchKey, "ada/x"}), "no such key: ada/x") << "other texts are whole";
}

TEST_F(StoreTest, OptionsOutOfTheirRangesAreRefused) {
  struct Case {
    std::function<void(StoreOptions&)> set;
    std::string text;  // empty: accepted
  };
  // The accepted cases mark the edges of each range: page size up to MAX_PAGE_SIZE, whose refusal
  // text shows it as 100000, and tolerance from 0 to 16 bits.
  const Case cases[] = {
      {[](StoreOptions& o) { o.page_size = 0; }, "invalid setting: page size 0: use 1 to 100000"},
      {[](StoreOptions& o) { o.page_size = MAX_PAGE_SIZE + 1; }, "invalid setting: page size 100001: use 1 to 100000"},
      {[](StoreOptions& o) { o.page_size = MAX_PAGE_SIZE; }, ""},
      {[](StoreOptions& o) { o.photo_tolerance_bits = 17; }, "invalid setting: photo tolerance 17 bits: use 0 to 16"},
      {[](StoreOptions& o) { o.photo_tolerance_bits = 16; }, ""},
      {[](StoreOptions& o) { o.photo_tolerance_bits = 0; }, ""},
      {[](StoreOptions& o) { o.token_ttl_secs = 0; }, "invalid setting: token lifetime must be positive"},
      {[](StoreOptions& o) { o.max_tokens_per_account = 0; },
       "invalid setting: an account must be allowed at least one token"},
  };
  EXPECT_EQ(StoreOptions{}.photo_tolerance_bits, 6u);
  store_.reset();
  // Each case edits a copy of options_, so the cases never affect one another, and `opened` dies
  // at the end of its iteration, which releases the lock before the next case opens.
  for (const Case& c : cases) {
    StoreOptions options = options_;
    c.set(options);
    auto opened = Store::open(options);
    if (c.text.empty()) {
      EXPECT_TRUE(opened.has_value()) << to_string(opened.error());
    } else {
      ASSERT_FALSE(opened.has_value()) << c.text;
      EXPECT_EQ(opened.error().kind, Kind::InvalidSetting);
      EXPECT_EQ(to_string(opened.error()), c.text);
    }
  }
}

// mode_of is the permission bits of a file or folder.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission bits together with setuid, setgid and sticky, dropping
  // the file type.
  return st.st_mode & 07777;
}

TEST_F(StoreTest, TheDataFolderIsPrivateWhateverTheUmask) {
  store_.reset();
  // Removing the folder makes open_store create everything anew, so the modes checked below are
  // the ones the store chooses.
  std::filesystem::remove_all(dir_);
  // A fresh data folder makes a fresh photo key, which a database server's old schema refuses.
  if (!embedded_metadata()) options_.metadata = kelvo::testing::test_metadata_location("store");
  // With a zero umask, any file created without an explicit mode would show group and other bits,
  // so the 0700 and 0600 below prove the store sets its modes itself.
  const mode_t old_umask = ::umask(0);
  open_store();
  auto ada = make_account("ada");
  const ChunkHash h = put(ada, "a private chunk");
  ::umask(old_umask);

  EXPECT_EQ(mode_of(dir_), 0700u);
  for (const char* file : {"meta.db", "meta.db-wal", "meta.db-shm", "lock", "photo.key"}) {
    // A database server keeps the metadata: only lock and photo.key are here.
    if (!embedded_metadata() && std::string_view(file) != "lock" && std::string_view(file) != "photo.key") continue;
    EXPECT_EQ(mode_of(dir_ / file), 0600u) << file;
  }
  if (embedded_metadata()) EXPECT_EQ(mode_of(dir_ / "reserve"), 0600u);
  if (kelvo::testing::test_chunks_elsewhere()) return;  // no chunk folder
  for (const char* folder : {"chunks", "chunks/tmp"}) EXPECT_EQ(mode_of(dir_ / folder), 0700u) << folder;
  EXPECT_EQ(mode_of(chunk_file(h)), 0600u);
  EXPECT_EQ(mode_of(chunk_file(h).parent_path()), 0700u);
}

TEST_F(StoreTest, LooserModesFoundAtOpenAreTightened) {
  if (kelvo::testing::test_chunks_elsewhere()) GTEST_SKIP() << "about the chunk folder and the disk reserve";
  store_.reset();
  // The empty path stands for dir_ itself.
  for (const char* path : {"", "chunks", "chunks/tmp"})
    std::filesystem::permissions(dir_ / path, std::filesystem::perms(0755));
  const std::vector<std::string> files = embedded_metadata()
                                             ? std::vector<std::string>{"meta.db", "photo.key", "lock", "reserve"}
                                             : std::vector<std::string>{"photo.key", "lock"};
  for (const std::string& path : files) std::filesystem::permissions(dir_ / path, std::filesystem::perms(0644));
  open_store();
  for (const char* path : {"", "chunks", "chunks/tmp"}) EXPECT_EQ(mode_of(dir_ / path), 0700u) << path;
  for (const std::string& path : files) EXPECT_EQ(mode_of(dir_ / path), 0600u) << path;
  if (embedded_metadata()) {
    // The WAL file is not loosened beforehand; it is checked because opening is expected to leave
    // it private as well.
    EXPECT_EQ(mode_of(dir_ / "meta.db-wal"), 0600u);
  }
}

TEST_F(StoreTest, OrphanFilesAreSweptAtTheFirstCollectionThenEverySweepInterval) {
  // An orphan: a chunk copy whose record was never written, two days old by the store's clock.
  now_ = system_clock_seconds() + 48 * 3600;
  // alter writes the copy straight through the chunk engine, so no store record ever points to it.
  auto orphan = [&](const std::string& content) {
    const ChunkHash h = hash_chunk(testing::bytes_of(content));
    alter(h, content);
    return h;
  };
  const auto first = orphan("left by a crash");
  auto gc = store().collect_garbage();
  ASSERT_TRUE(gc.has_value());
  EXPECT_TRUE(gc->swept);
  EXPECT_EQ(gc->orphans.chunks_removed, 1u);
  EXPECT_FALSE(stored(first));

  const auto second = orphan("left by another crash");
  // One second short of the sweep interval after the first sweep, the collector does not sweep and
  // the second orphan stays.
  now_ += options_.sweep_interval_secs - 1;
  EXPECT_FALSE(store().collect_garbage().value().swept);
  EXPECT_TRUE(stored(second));
  // Reaching the full interval is enough for the next collection to sweep.
  now_ += 1;
  EXPECT_TRUE(store().collect_garbage().value().swept);
  EXPECT_FALSE(stored(second));
}

TEST_F(StoreTest, ThreadsShareTheStore) {
  auto ada = make_account("ada");
  auto bob = make_account("bob");
  // Four threads, with ada on even ones and bob on odd ones, each make 40 objects under keys
  // unique to the thread, and content cycles over 5 strings, so threads keep putting the same
  // chunks at once.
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
        // Every third object, where i is 0, 3, and so on up to 39, is removed again right after
        // being listed.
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
    // Pages are read until the store returns no cursor, counting keys across all of them.
    do {
      auto page = store().objects().list(*who, "", cursor);
      ASSERT_TRUE(page.has_value());
      kept += page->keys.size();
      cursor = page->cursor;
    } while (cursor);
  }
  // Of i from 0 to 39, (40 + 2) / 3 = 14 are removed, so each thread keeps 26 objects and four
  // threads keep 104.
  EXPECT_EQ(kept, 4u * (PER_THREAD - (PER_THREAD + 2) / 3));
}

}  // namespace
}  // namespace kelvo::server
