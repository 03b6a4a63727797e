/*
 * Tests the Outbox by opening it in a fresh directory and reopening it to stand for a restart.
 * Staged entries and their content files must survive, an entry left uploading comes back pending,
 * and stray files are pruned. Further tests cover how moves rewrite staged paths, how set_account
 * scopes entries, how failures are counted, and the names conflict_name builds.
 */
#include "drive/outbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "drive/uploader.h"

namespace kelvo::drive {
namespace {

namespace fs = std::filesystem;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the test, so tests never share an outbox.
    dir_ = fs::temp_directory_path() /
           ("kelvo-outbox-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<Outbox> open() {
    auto outbox = Outbox::open(dir_);
    EXPECT_TRUE(outbox) << outbox.error();
    return outbox ? std::move(*outbox) : nullptr;
  }
  fs::path dir_;
};

TEST_F(OutboxTest, EntriesOutliveTheProcessAndComeBackPending) {
  std::int64_t id = 0;
  {
    auto outbox = open();
    // The entry is staged with a base, and its content goes through the file that file_of names.
    auto entry = outbox->stage("docs/a.txt", Base{true, 5, 10});
    ASSERT_TRUE(entry);
    id = entry->id;
    std::ofstream(outbox->file_of(id)) << "hello";
    EXPECT_EQ(outbox->stage("docs/a.txt", Base{}).error(), EEXIST);
    ASSERT_TRUE(outbox->set_state(id, Outbox::State::Uploading));
    // This is a content file that no entry owns.
    std::ofstream(dir_ / "files" / "999") << "left by a crash";
  }
  auto outbox = open();
  const auto entry = outbox->find("docs/a.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, id);
  // The entry was left uploading, and after the reopen it must be pending again. The unowned file
  // must be gone.
  EXPECT_EQ(entry->state, Outbox::State::Pending);
  EXPECT_EQ(entry->base, (Base{true, 5, 10}));
  EXPECT_FALSE(fs::exists(dir_ / "files" / "999"));
  EXPECT_TRUE(fs::exists(outbox->file_of(id)));
  EXPECT_EQ(outbox->count(), 1u);
}

TEST_F(OutboxTest, MovesFollowFilesAndFolders) {
  auto outbox = open();
  for (const char* path : {"a/x", "a/y/z", "ab/w", "a"}) ASSERT_TRUE(outbox->stage(path, Base{}));
  // Moving the folder a rewrites only paths under "a/". "ab/w" shares the letters but not the
  // folder, and the file a itself stays.
  ASSERT_TRUE(outbox->move("a", "b", true));
  std::vector<std::string> paths;
  for (const auto& e : outbox->all()) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"b/x", "b/y/z", "ab/w", "a"}));
  // With the folder flag false, only the entry at exactly a moves.
  ASSERT_TRUE(outbox->move("a", "c", false));
  EXPECT_TRUE(outbox->find("c"));
  const auto gone = outbox->find("c")->id;
  ASSERT_TRUE(outbox->remove(gone));
  EXPECT_FALSE(outbox->get(gone));
  // remove also deletes the entry's content file.
  EXPECT_FALSE(fs::exists(outbox->file_of(gone)));
}

TEST_F(OutboxTest, EntriesBelongToTheAccountTheyWereWrittenFor) {
  std::int64_t ada = 0;
  {
    auto outbox = open();
    outbox->set_account("kelvo.example:7443|ada/");
    ada = outbox->stage("docs/a.txt", Base{})->id;
    std::ofstream(outbox->file_of(ada)) << "ada's";
    outbox->set_account("kelvo.example:7443|bob/");
    EXPECT_EQ(outbox->count(), 0u);
    EXPECT_FALSE(outbox->find("docs/a.txt"));
    EXPECT_TRUE(outbox->all().empty());
    // The first account's entry is hidden from count, find and all, but it is counted among other
    // accounts.
    EXPECT_EQ(outbox->count_of_other_accounts(), 1u);
    // The same path is free for this account, and its moves leave the other's alone.
    const auto bob = outbox->stage("docs/a.txt", Base{});
    ASSERT_TRUE(bob);
    ASSERT_TRUE(outbox->move("docs", "papers", true));
    EXPECT_EQ(outbox->all().at(0).path, "papers/a.txt");
    EXPECT_EQ(outbox->get(ada)->path, "docs/a.txt");  // by id, whatever the account
  }
  // A start under another account keeps the first one's files for its return.
  auto outbox = open();
  // Opened with no account set, the other account's content file is still there.
  EXPECT_TRUE(fs::exists(outbox->file_of(ada)));
  outbox->set_account("kelvo.example:7443|ada/");
  ASSERT_TRUE(outbox->find("docs/a.txt"));
  EXPECT_EQ(outbox->find("docs/a.txt")->id, ada);
  EXPECT_EQ(outbox->find("docs/a.txt")->account, "kelvo.example:7443|ada/");
}

TEST_F(OutboxTest, GenerationsAndFailuresAreCounted) {
  auto outbox = open();
  const auto entry = outbox->stage("f", Base{});
  ASSERT_TRUE(entry);
  ASSERT_TRUE(outbox->opened(entry->id));
  ASSERT_TRUE(outbox->set_state(entry->id, Outbox::State::Uploading));
  ASSERT_TRUE(outbox->failed(entry->id, "connection lost"));
  // After one open and one failure, the generation is one higher, the entry is pending again and
  // the error text is kept.
  const auto now = outbox->get(entry->id);
  EXPECT_EQ(now->generation, entry->generation + 1);
  EXPECT_EQ(now->state, Outbox::State::Pending);
  EXPECT_EQ(now->failures, 1);
  EXPECT_EQ(now->last_error, "connection lost");
}

TEST(ConflictName, KeepsTheExtensionLast) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 3;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_isdst = -1;
  // mktime reads the fields as local time, and tm_isdst -1 lets it work out daylight saving. The
  // name therefore shows the same hour and minute in any zone.
  const std::time_t when = std::mktime(&t);
  // Only the last dot of the last path component splits off the extension. A name with no dot, or
  // only a leading dot, gets the marker at its end.
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report (conflitto 2026-12-03 09.05).pdf"},
      {"dir/archive.tar.gz", "dir/archive.tar (conflitto 2026-12-03 09.05).gz"},
      {"Makefile", "Makefile (conflitto 2026-12-03 09.05)"},
      {".bashrc", ".bashrc (conflitto 2026-12-03 09.05)"},
      {"a.b/notes", "a.b/notes (conflitto 2026-12-03 09.05)"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(conflict_name(path, when), expected) << path;
}

}  // namespace
}  // namespace kelvo::drive
