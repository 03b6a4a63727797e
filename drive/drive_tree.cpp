/*
 * Builds and maintains the inode tree from listings. wanted_paths turns a listing into a sorted
 * map of every path with its kind, size and time. apply walks that map in order, so each parent's
 * inode is known before its children; it reuses nodes by parent and name and detaches whatever the
 * current epoch did not touch. Local edits (add, update, remove, move) change the same nodes
 * between applies, and the next apply keeps or drops them by whether its listing has them. detach
 * unlinks a node from its folder but frees it only once the kernel holds no lookups on it;
 * otherwise forget frees it later.
 */
#include "drive/drive_tree.h"

#include <algorithm>

namespace kelvo::drive {
namespace {

// Counted in bytes, not characters: a name of 100 three-byte UTF-8 characters is 300 bytes and is
// refused.
constexpr std::size_t MAX_NAME_BYTES = 255;

// Wanted is what a listing says a path is.
struct Wanted {
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// Checks the segment between each pair of slashes, so a leading, trailing or doubled slash yields
// an empty segment and fails: "a//b" is refused, "a/b" passes.
bool is_valid_path(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    if (!is_valid_name(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// parent_path("a/b/c") is "a/b" and parent_path("a") is "", which apply and wanted_paths treat as
// the root.
std::string_view parent_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// wanted_paths is every path the listing makes exist, folders implied by deeper keys included.
std::map<std::string, Wanted, std::less<>> wanted_paths(const Listing& listing) {
  std::map<std::string, Wanted, std::less<>> wanted;
  for (const ListedObject& o : listing.objects) {
    // A marker "a/" becomes the folder "a"; a key of "/" alone strips to empty and is dropped.
    const bool marker = o.path.ends_with('/');
    std::string_view path(o.path);
    if (marker) path.remove_suffix(1);
    if (path.empty() || !is_valid_path(path)) continue;
    auto [it, added] = wanted.try_emplace(std::string(path));
    // A marker always makes the path a folder with the marker's time, even over a file seen
    // earlier. A file fills the entry only when it is new or not a folder, so with both "a" and
    // "a/x" listed, "a" ends up a folder in either order.
    if (marker) {
      it->second = {true, 0, o.mtime};
    } else if (added || !it->second.folder) {
      it->second = {false, o.size, o.mtime};
    }
    // Every ancestor becomes a folder, overwriting a file of that name. Implied folders start at
    // time 0, and the backward pass below raises them.
    for (std::string_view up = parent_path(path); !up.empty(); up = parent_path(up)) {
      auto [folder, made] = wanted.try_emplace(std::string(up));
      // An ancestor that is already a folder had its own ancestors made folders when it was
      // entered, so the climb can stop. Stopping also keeps a marker's time, which reassigning
      // would zero.
      if (!made && folder->second.folder) break;  // and so are the folders above it
      folder->second = {true, 0, 0};
    }
  }
  // A folder's time is the newest below it: children sort after their folder, so walking
  // backwards meets every child before its folder.
  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
    const std::string_view up = parent_path(it->first);
    if (up.empty()) continue;
    // find always succeeds, because the climb above inserted every parent. Deeper paths come first
    // within a branch, so times carry all the way up: a/b/c.txt at 7 raises a/b to 7 before a/b
    // raises a.
    Wanted& folder = wanted.find(up)->second;
    folder.mtime = std::max(folder.mtime, it->second.mtime);
  }
  return wanted;
}

}  // namespace

bool is_valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= MAX_NAME_BYTES &&
         name.find('\0') == std::string_view::npos && name.find('/') == std::string_view::npos;
}

DriveTree::DriveTree() {
  // The root is its own parent and is counted in neither files_ nor folders_; path_of stops at it.
  DriveNode& root = nodes_[ROOT_INO];
  root.ino = ROOT_INO;
  root.parent = ROOT_INO;
  root.folder = true;
  root.lookups = 1;  // the kernel holds the root for as long as it is mounted
}

DriveTree::Changes DriveTree::apply(const Listing& listing) {
  Changes changes;
  // Each apply gets a fresh epoch. Every node the listing reaches is stamped with it, and any
  // attached node left with an older stamp is removed below.
  const std::uint64_t epoch = ++applies_;
  const auto wanted = wanted_paths(listing);
  DriveNode& root = nodes_.at(ROOT_INO);
  root.seen = epoch;
  // The root's time is recomputed from the top-level entries on every apply.
  root.mtime = 0;

  // The views point into wanted's keys, which outlive this map. wanted iterates in sorted order,
  // so a parent path is always entered before its children and at() finds it.
  std::unordered_map<std::string_view, Ino> ino_of;
  ino_of.reserve(wanted.size() + 1);
  ino_of.emplace(std::string_view(), ROOT_INO);
  for (const auto& [path, want] : wanted) {
    const Ino parent = ino_of.at(parent_path(path));
    const std::string_view name = last_name(path);
    DriveNode* node = nullptr;
    if (auto found = nodes_.at(parent).children.find(name); found != nodes_.at(parent).children.end()) {
      node = &nodes_.at(found->second);
      // A name that switched between file and folder gets a new node and inode. The old node is
      // detached with everything below it, so the kernel sees it removed and the new one added.
      if (node->folder != want.folder) {
        detach(node->ino, changes);
        node = nullptr;
      }
    }
    if (node == nullptr) {
      node = &make(parent, std::string(name), want.folder);
      changes.changed_folders.push_back(parent);
    } else if (!want.folder && (node->size != want.size || node->mtime != want.mtime)) {
      ++node->version;
      changes.changed_files.push_back(node->ino);
    }
    node->size = want.size;
    node->mtime = want.mtime;
    node->seen = epoch;
    ino_of.emplace(path, node->ino);
    if (parent_path(path).empty()) root.mtime = std::max(root.mtime, want.mtime);
  }

  // Collected first, because detach may erase entries of nodes_ while it is being walked.
  std::vector<Ino> gone;
  for (const auto& [ino, node] : nodes_) {
    if (node.attached && node.seen != epoch) gone.push_back(ino);
  }
  for (Ino ino : gone) {
    // Rechecked, because detaching a folder earlier in this loop already detached, and possibly
    // freed, its descendants.
    if (auto it = nodes_.find(ino); it != nodes_.end() && it->second.attached) detach(ino, changes);
  }
  // Each added or removed child pushes its folder, so duplicates are dropped: three new files in
  // one folder report it once.
  std::sort(changes.changed_folders.begin(), changes.changed_folders.end());
  changes.changed_folders.erase(std::unique(changes.changed_folders.begin(), changes.changed_folders.end()),
                                changes.changed_folders.end());
  return changes;
}

const DriveNode* DriveTree::add(Ino parent, const std::string& name, bool folder, std::uint64_t size,
                                std::int64_t mtime) {
  DriveNode* folder_node = nodes_.contains(parent) ? &nodes_.at(parent) : nullptr;
  if (folder_node == nullptr || !folder_node->folder || !folder_node->attached || folder_node->children.contains(name))
    return nullptr;
  DriveNode& node = make(parent, name, folder);
  node.size = size;
  node.mtime = mtime;
  // Stamped with the latest epoch. The next apply uses a newer one, so this node is dropped then
  // unless that listing contains its path.
  node.seen = applies_;
  return &node;
}

void DriveTree::update(Ino ino, std::uint64_t size, std::int64_t mtime) {
  // Does nothing for an unknown inode; unlike apply, it leaves version unchanged and does not
  // check attached.
  if (auto it = nodes_.find(ino); it != nodes_.end()) {
    it->second.size = size;
    it->second.mtime = mtime;
  }
}

void DriveTree::remove(Ino ino) {
  // The root and detached nodes are ignored, and the changes detach records are thrown away.
  Changes ignored;
  if (auto it = nodes_.find(ino); it != nodes_.end() && it->second.attached && ino != ROOT_INO) detach(ino, ignored);
}

void DriveTree::move(Ino ino, Ino parent, const std::string& name) {
  auto it = nodes_.find(ino);
  if (it == nodes_.end() || !it->second.attached || !nodes_.contains(parent)) return;
  // A different node already holding the target name is removed first, with its subtree, so the
  // emplace below finds the name free.
  if (const DriveNode* there = child(parent, name); there != nullptr && there->ino != ino) remove(there->ino);
  DriveNode& node = nodes_.at(ino);
  // The node must be erased from its old folder before it is renamed, because that folder's
  // children are keyed by the old name.
  nodes_.at(node.parent).children.erase(node.name);
  node.parent = parent;
  node.name = name;
  nodes_.at(parent).children.emplace(name, ino);
}

void DriveTree::set_staged(Ino ino, std::int64_t id) {
  if (auto it = nodes_.find(ino); it != nodes_.end()) it->second.staged = id;
}

void DriveTree::keep_staged(const std::unordered_set<std::int64_t>& ids) {
  for (auto& [ino, node] : nodes_) {
    if (node.staged != 0 && !ids.contains(node.staged)) node.staged = 0;
  }
}

DriveNode& DriveTree::make(Ino parent, std::string name, bool folder) {
  // Inode numbers only grow, so a freed number is never handed out again within a run.
  const Ino ino = next_ino_++;
  DriveNode& node = nodes_[ino];
  node.ino = ino;
  node.parent = parent;
  node.name = std::move(name);
  node.folder = folder;
  // emplace never replaces an existing name; add checks the name is free first, and apply only
  // reaches here when no child of that name is left.
  nodes_.at(parent).children.emplace(node.name, ino);
  count(node, +1);
  return node;
}

// The node stays in nodes_ while the kernel holds lookups, so a later forget can still find and
// free it.
void DriveTree::detach(Ino ino, Changes& changes) {
  DriveNode& node = nodes_.at(ino);
  node.attached = false;
  count(node, -1);
  DriveNode& parent = nodes_.at(node.parent);
  parent.children.erase(node.name);
  changes.removed.emplace_back(node.parent, node.name);
  changes.changed_folders.push_back(node.parent);
  // Children are copied out first, because each child's detach erases itself from this node's
  // children. Each descendant is reported as removed from its own folder.
  std::vector<Ino> below;
  for (const auto& [name, child] : node.children) below.push_back(child);
  for (Ino child : below) detach(child, changes);
  if (node.lookups == 0) nodes_.erase(ino);
}

void DriveTree::count(const DriveNode& node, int delta) {
  std::size_t& counter = node.folder ? folders_ : files_;
  counter = delta > 0 ? counter + 1 : counter - 1;
}

const DriveNode* DriveTree::find(Ino ino) const {
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : &it->second;
}

const DriveNode* DriveTree::child(Ino parent, std::string_view name) const {
  const DriveNode* folder = find(parent);
  if (folder == nullptr) return nullptr;
  auto it = folder->children.find(name);
  return it == folder->children.end() ? nullptr : find(it->second);
}

// Walks one segment at a time from the root: "a/b.txt" looks up "a" and then "b.txt". A missing
// segment gives null, and a trailing slash is ignored, so "a/" resolves to a.
const DriveNode* DriveTree::resolve(std::string_view path) const {
  const DriveNode* node = find(ROOT_INO);
  while (node != nullptr && !path.empty()) {
    const std::size_t slash = path.find('/');
    node = child(node->ino, path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return node;
}

std::string DriveTree::path_of(Ino ino) const {
  std::vector<const std::string*> names;
  // Climbs the parent links to the root, then joins the names in reverse. An unknown inode gives
  // "", the same as the root.
  for (const DriveNode* node = find(ino); node != nullptr && node->ino != ROOT_INO; node = find(node->parent)) {
    names.push_back(&node->name);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += **it;
  }
  return path;
}

void DriveTree::remember(Ino ino) {
  if (auto it = nodes_.find(ino); it != nodes_.end()) ++it->second.lookups;
}

void DriveTree::forget(Ino ino, std::uint64_t count) {
  auto it = nodes_.find(ino);
  if (it == nodes_.end() || ino == ROOT_INO) return;
  // Drops at most as many lookups as are held, so an over-count leaves 0 instead of wrapping. An
  // attached node with no lookups stays, because it is still in the tree.
  it->second.lookups -= std::min(count, it->second.lookups);
  if (it->second.lookups == 0 && !it->second.attached) nodes_.erase(it);
}

}  // namespace kelvo::drive
