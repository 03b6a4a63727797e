/*
 * Each test feeds a DriveTree one or more listings of keys, each with a size and a time. It then
 * inspects the tree through resolve, find and path_of. The tests cover how folders arise from
 * markers and deeper keys, how a folder's time is derived, how a later listing keeps inodes and
 * reports changes, and how a node the kernel holds outlives the listing that dropped it.
 */
#include "drive/drive_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo::drive {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

Listing listing_of(std::vector<ListedObject> objects) { return Listing{"alice/", std::move(objects)}; }

// Folder names come back with a trailing slash, so the expected lists tell folders from files. A
// path that does not resolve yields a single "<missing>" entry, which keeps the failure readable.
std::vector<std::string> names_in(const DriveTree& tree, const std::string& path) {
  std::vector<std::string> names;
  const DriveNode* folder = tree.resolve(path);
  if (folder == nullptr) return {"<missing>"};
  for (const auto& [name, ino] : folder->children) names.push_back(name + (tree.find(ino)->folder ? "/" : ""));
  return names;
}

TEST(DriveTree, DerivesFoldersFromMarkersAndDeeperKeys) {
  struct Case {
    const char* name;
    std::vector<ListedObject> objects;
    std::string folder;
    std::vector<std::string> expected;
  };
  // The expected lists are written in name order and compared in order. The sixth case drops four
  // names: one with an empty component, one with a "." component, one with a ".." component, and
  // one of 256 bytes, a byte over the usual 255-byte name limit.
  const Case cases[] = {
      {"implied folders", {{"a/x", 1, 10}, {"a/y/z", 2, 20}, {"b/", 0, 5}}, "", {"a/", "b/"}},
      {"a folder below an implied one", {{"a/x", 1, 10}, {"a/y/z", 2, 20}}, "a", {"x", "y/"}},
      {"a marker with files below is one folder", {{"a/", 0, 1}, {"a/x", 1, 2}}, "", {"a/"}},
      {"a file and a folder of one name: the folder wins", {{"a", 3, 1}, {"a/x", 1, 2}}, "", {"a/"}},
      {"the same, the other way round", {{"a/x", 1, 2}, {"a", 3, 1}}, "", {"a/"}},
      {"names no file system holds are left out",
       {{"ok", 1, 1}, {"a//b", 1, 1}, {"./c", 1, 1}, {"d/../e", 1, 1}, {std::string(256, 'n'), 1, 1}},
       "",
       {"ok"}},
      {"the home's own marker is the root", {{"/", 0, 1}, {"f", 1, 1}}, "", {"f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveTree tree;
    tree.apply(listing_of(c.objects));
    EXPECT_EQ(names_in(tree, c.folder), c.expected);
  }
}

TEST(DriveTree, AFoldersTimeIsTheNewestOfItsMarkerAndEverythingBelow) {
  DriveTree tree;
  tree.apply(listing_of({{"a/", 0, 50}, {"a/x", 1, 10}, {"a/y/z", 2, 70}, {"b/old", 1, 5}}));
  // Folder a's marker says 50, but a/y/z says 70, so a takes 70. Folder b has only b/old, so it
  // takes 5. The root takes the newest of all, 70.
  EXPECT_EQ(tree.resolve("a")->mtime, 70);
  EXPECT_EQ(tree.resolve("a/y")->mtime, 70);
  EXPECT_EQ(tree.resolve("b")->mtime, 5);
  EXPECT_EQ(tree.resolve("")->mtime, 70);
  EXPECT_EQ(tree.resolve("a/x")->size, 1u);
  EXPECT_EQ(tree.path_of(tree.resolve("a/y/z")->ino), "a/y/z");
}

TEST(DriveTree, ANewerListingKeepsInodesAndReportsWhatChanged) {
  DriveTree tree;
  tree.apply(listing_of({{"a/x", 1, 10}, {"a/y", 2, 10}, {"gone/z", 3, 10}, {"same", 4, 10}}));
  const Ino a = tree.resolve("a")->ino, x = tree.resolve("a/x")->ino, same = tree.resolve("same")->ino;
  const Ino gone = tree.resolve("gone")->ino;
  const std::uint64_t version = tree.resolve("a/x")->version;

  // Against the first listing, a/x changes size and time and a/new appears. The folder gone and
  // its z vanish, while same and a/y are unchanged though listed in another order.
  const auto changes = tree.apply(listing_of({{"a/x", 5, 11}, {"a/new", 1, 10}, {"same", 4, 10}, {"a/y", 2, 10}}));
  EXPECT_EQ(tree.resolve("a")->ino, a);
  EXPECT_EQ(tree.resolve("a/x")->ino, x);
  EXPECT_EQ(tree.resolve("same")->ino, same);
  EXPECT_GT(tree.resolve("a/x")->version, version);
  EXPECT_EQ(tree.resolve("a/x")->size, 5u);
  EXPECT_THAT(changes.changed_files, ElementsAre(x));
  // A removal is reported as its parent's inode and its name, so both the folder gone and its
  // child z appear.
  EXPECT_THAT(changes.removed, UnorderedElementsAre(Pair(ROOT_INO, "gone"), Pair(gone, "z")));
  // The root lost gone, a gained new, and gone lost z.
  EXPECT_THAT(changes.changed_folders, UnorderedElementsAre(ROOT_INO, a, gone));
  EXPECT_EQ(tree.resolve("gone"), nullptr);
  EXPECT_EQ(tree.file_count(), 4u);
  // Four files remain, and the folder count of one is a alone, so the root is not counted.
  EXPECT_EQ(tree.folder_count(), 1u);

  EXPECT_TRUE(tree.apply(listing_of({{"a/x", 5, 11}, {"a/new", 1, 10}, {"same", 4, 10}, {"a/y", 2, 10}})).empty());
}

TEST(DriveTree, AFileThatBecomesAFolderGetsANewInode) {
  DriveTree tree;
  tree.apply(listing_of({{"a", 1, 1}}));
  const Ino file = tree.resolve("a")->ino;
  const auto changes = tree.apply(listing_of({{"a/x", 1, 1}}));
  ASSERT_TRUE(tree.resolve("a")->folder);
  // The folder replaces the file as a new node instead of reusing the file's inode, and the file
  // is reported as removed.
  EXPECT_NE(tree.resolve("a")->ino, file);
  EXPECT_THAT(changes.removed, ElementsAre(Pair(ROOT_INO, "a")));
}

TEST(DriveTree, ANodeThatLeftStaysWhileTheKernelHoldsItThenGoes) {
  DriveTree tree;
  tree.apply(listing_of({{"kept", 1, 1}, {"dropped", 1, 1}}));
  const Ino kept = tree.resolve("kept")->ino, dropped = tree.resolve("dropped")->ino;
  // These are two lookups by the kernel, so two forgets are needed before the node can go.
  tree.remember(kept);
  tree.remember(kept);
  tree.apply(listing_of({}));
  EXPECT_EQ(tree.find(dropped), nullptr);
  ASSERT_NE(tree.find(kept), nullptr);
  // With no listing entry, the remembered node is still found by inode but is detached, so
  // resolving its path fails.
  EXPECT_FALSE(tree.find(kept)->attached);
  EXPECT_EQ(tree.resolve("kept"), nullptr);
  tree.forget(kept, 1);
  EXPECT_NE(tree.find(kept), nullptr);
  tree.forget(kept, 1);
  EXPECT_EQ(tree.find(kept), nullptr);
  EXPECT_THAT(names_in(tree, ""), IsEmpty());
  EXPECT_EQ(tree.node_count(), 1u);
}

}  // namespace
}  // namespace kelvo::drive
