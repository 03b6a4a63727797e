// How `kelvo put` maps local files and folders onto keys, on a real temporary tree.
#include "cli/upload_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets a fresh tree under /tmp and runs with it as the current folder, so plan_upload
// resolves the relative names the tests pass against it.
class UploadPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvo-plan-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in pattern in place, so pattern holds the new folder's name
    // afterwards; the assertion ends SetUp if it failed.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    // root/
    //   a.txt (3 bytes)
    //   photos/ 2.jpg  1.jpg  .DS_Store  empty/  only-ds/.DS_Store  deep/x/y.bin  loop -> ..
    file("a.txt", "abc");
    file("photos/2.jpg", "22");
    file("photos/1.jpg", "1");
    file("photos/.DS_Store", "");
    fs::create_directories(root / "photos/empty");
    file("photos/only-ds/.DS_Store", "");
    file("photos/deep/x/y.bin", "y");
    // The relative target ".." makes the link resolve to root wherever root was made.
    fs::create_directory_symlink("..", root / "photos/loop");
    // The old working folder is saved so TearDown can return to it, letting later tests start
    // where they began.
    previous = fs::current_path();
    fs::current_path(root);
  }
  void TearDown() override {
    fs::current_path(previous);
    fs::remove_all(root);
  }

  // Missing parent folders are made first, so nested names like photos/deep/x/y.bin need no
  // separate step; the ofstream temporary is closed at the end of the statement.
  void file(const std::string& name, const std::string& bytes) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << bytes;
  }

  // Only each planned file's key is kept, in plan order, so ElementsAre checks the order too.
  static std::vector<std::string> keys(const UploadPlan& plan) {
    std::vector<std::string> k;
    for (const auto& f : plan.files) k.push_back(f.key);
    return k;
  }

  fs::path root, previous;
};

TEST_F(UploadPlanTest, OneFileTakesTheKeyAsGiven) {
  auto plan = plan_upload({"a.txt"}, "alice/notes.txt");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The third field is the size: a.txt holds "abc", 3 bytes.
  EXPECT_THAT(plan->files, ElementsAre(PlannedFile{"a.txt", "alice/notes.txt", 3}));
  EXPECT_THAT(plan->folders, IsEmpty());
}

TEST_F(UploadPlanTest, ItemsGoUnderAPrefixByTheirOwnNames) {
  auto plan = plan_upload({"a.txt", "photos/"}, "alice/in/");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Name order, .DS_Store left out, the link back to the root not followed into a second walk
  // of photos/ (its a.txt is there once, through the link).
  EXPECT_THAT(keys(*plan), ElementsAre("alice/in/a.txt", "alice/in/photos/1.jpg", "alice/in/photos/2.jpg",
                                       "alice/in/photos/deep/x/y.bin", "alice/in/photos/loop/a.txt"));
  // Only empty/ is listed as a folder: only-ds/ holds nothing but .DS_Store yet is not listed, and
  // deep/ is implied by its file.
  EXPECT_THAT(plan->folders, ElementsAre("alice/in/photos/empty/"));
}

TEST_F(UploadPlanTest, TheCurrentFolderIsNamedAfterItself) {
  // From photos/deep all four names denote the same folder, and each must be named deep, giving
  // the key alice/deep/x/y.bin.
  fs::current_path(root / "photos/deep");
  const std::string names[] = {".", "./", "../deep", fs::absolute(".").string()};
  for (const auto& name : names) {
    auto plan = plan_upload({name}, "alice/");
    ASSERT_TRUE(plan.has_value()) << name << ": " << plan.error();
    EXPECT_THAT(keys(*plan), ElementsAre("alice/deep/x/y.bin")) << name;
  }
}

TEST_F(UploadPlanTest, Refusals) {
  struct Case {
    std::vector<std::string> locals;
    std::string target, error;
  } cases[] = {
      {{"a.txt", "photos"}, "alice/x", "several files go under a PREFIX/ ending in /"},
      {{"photos"}, "alice/photos", "photos is a folder: put it under a PREFIX/ ending in /"},
      {{"missing"}, "alice/m", "no such file: missing"},
      {{"a.txt", "missing"}, "alice/", "no such file or folder: missing"},
      {{"/"}, "alice/", "cannot upload the root folder /"},
  };
  for (const auto& c : cases) {
    auto plan = plan_upload(c.locals, c.target);
    ASSERT_FALSE(plan.has_value()) << c.target;
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST_F(UploadPlanTest, AnUnreadableFolderIsAnError) {
  // Skipped as root, since root can open a folder with no permissions and the walk would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::permissions(root / "photos/empty", fs::perms::none);
  auto plan = plan_upload({"photos"}, "alice/");
  // Permissions come back before any assertion, because a failing ASSERT returns early and
  // TearDown's remove_all could not list the folder otherwise.
  fs::permissions(root / "photos/empty", fs::perms::owner_all);
  ASSERT_FALSE(plan.has_value());
  EXPECT_THAT(plan.error(), HasSubstr("cannot read photos/empty"));
}

}  // namespace
}  // namespace kelvo::cli
