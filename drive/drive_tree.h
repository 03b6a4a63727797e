// DriveTree: the folders and files the drive shows, with the inode numbers the kernel knows them
// by.
//
// The tree is built from a listing of the home (listing.h) the way the application derives its
// folders: a key ending in "/" is a folder marker, and every key makes the folders above it
// exist. A folder's time is the newest of its marker's and of everything below it. Applying a
// newer listing keeps the inode of every path that is still there, gives a new content version to
// a file whose size or time changed, and reports what changed so the kernel's caches can be told.
//
// Inode numbers are never reused within a run. A node that left the tree stays reachable by its
// number while the kernel still holds lookups on it (remember/forget count them), then is freed.
//
//   DriveTree tree;
//   DriveTree::Changes changes = tree.apply(listing);
//   const DriveNode* a = tree.child(ROOT_INO, "a.txt");
//
// Not thread-safe: the drive guards it with one lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drive/listing.h"

namespace kelvo::drive {

using Ino = std::uint64_t;
inline constexpr Ino ROOT_INO = 1;

struct DriveNode {
  Ino ino = 0;
  Ino parent = 0;
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  // version grows whenever a file's content changed on the server (its size or time did).
  std::uint64_t version = 1;
  // attached is false once the node left the tree.
  bool attached = true;
  // staged is the outbox entry holding this file's local content not yet on the server, or 0.
  std::int64_t staged = 0;
  // lookups is how many references the kernel holds (lookup replies not yet forgotten).
  std::uint64_t lookups = 0;
  // seen is the last apply that found the node in its listing.
  std::uint64_t seen = 0;
  // children maps names to inodes, for folders; ordered so a listing of the folder is stable.
  std::map<std::string, Ino, std::less<>> children;
};

class DriveTree {
 public:
  // Changes is what an apply did that the kernel may have cached.
  struct Changes {
    // changed_files are files still in the tree whose content changed.
    std::vector<Ino> changed_files;
    // removed are the names that left a folder (the folder's inode and the name).
    std::vector<std::pair<Ino, std::string>> removed;
    // changed_folders are folders whose entries changed (added, removed or replaced).
    std::vector<Ino> changed_folders;
    bool empty() const { return changed_files.empty() && removed.empty() && changed_folders.empty(); }
  };

  DriveTree();

  // apply makes the tree show `listing`. Keys that cannot be names in a file system (an empty
  // segment, "." or "..", a segment longer than 255 bytes) are left out, and so is a file whose
  // path is also a folder: the folder wins.
  Changes apply(const Listing& listing);

  // The changes this device makes, shown at once (the next listing confirms them):
  // add puts a new node in a folder (none when the name is taken or the folder is gone);
  // update gives a file new attributes; remove takes a node (and what is below it) out;
  // move gives a node a new folder and name, replacing a node of that name.
  const DriveNode* add(Ino parent, const std::string& name, bool folder, std::uint64_t size, std::int64_t mtime);
  void update(Ino ino, std::uint64_t size, std::int64_t mtime);
  void remove(Ino ino);
  void move(Ino ino, Ino parent, const std::string& name);
  // set_staged records the outbox entry of a file (0: none).
  void set_staged(Ino ino, std::int64_t id);
  // keep_staged forgets every file's outbox entry that is not in `ids`.
  void keep_staged(const std::unordered_set<std::int64_t>& ids);

  const DriveNode* find(Ino ino) const;
  // child is the node named `name` in the folder `parent`, when there is one.
  const DriveNode* child(Ino parent, std::string_view name) const;
  // resolve finds the node at a path relative to the home ("" is the root, "a/b.txt").
  const DriveNode* resolve(std::string_view path) const;
  // path_of is the node's path relative to the home, "" for the root.
  std::string path_of(Ino ino) const;

  // remember counts one more kernel reference to `ino`; forget drops `count` of them and frees a
  // node that left the tree and has none left.
  void remember(Ino ino);
  void forget(Ino ino, std::uint64_t count);

  // file_count and folder_count are the attached files and folders, the root excluded.
  std::size_t file_count() const { return files_; }
  std::size_t folder_count() const { return folders_; }
  // node_count is every node held, detached ones included.
  std::size_t node_count() const { return nodes_.size(); }

 private:
  DriveNode& make(Ino parent, std::string name, bool folder);
  void detach(Ino ino, Changes& changes);
  void count(const DriveNode& node, int delta);

  std::unordered_map<Ino, DriveNode> nodes_;
  std::uint64_t applies_ = 0;
  Ino next_ino_ = ROOT_INO + 1;
  std::size_t files_ = 0;
  std::size_t folders_ = 0;
};

// is_valid_name is true for a name a file system can hold: not empty, not "." or "..", no "/" or
// NUL, at most 255 bytes.
bool is_valid_name(std::string_view name);

}  // namespace kelvo::drive
