// DriveFs, the changes of names: folders made and removed, files deleted, renames. Each is made on
// the server first and then shown; without the server it fails with EIO at once. A staged file
// that the server does not hold yet is only renamed or dropped in the outbox.
#include <unistd.h>
#include <cstdio>  // RENAME_NOREPLACE, RENAME_EXCHANGE

#include <cerrno>
#include <chrono>

#include "core/wire/codec.h"
#include "drive/drive_fs.h"

namespace kelvo::drive {
namespace {

// Gives wall-clock time in whole seconds since the epoch. make_folder uses it as the time of a new
// folder, since no listing has reported the server's time yet.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A name must pass both is_valid_name and a UTF-8 check of its raw bytes. make_folder and rename
// refuse any other name with EINVAL before they contact the server.
bool acceptable_name(const std::string& name) {
  return is_valid_name(name) &&
         is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

}  // namespace

// Returns an empty string when `parent` is unknown, not a folder or not attached, and callers turn
// that into ENOENT. At the root, path_of is empty, so child "a" gives "a" and its child "b" gives
// "a/b".
std::string DriveFs::child_path(Ino parent, const std::string& name) const {
  std::shared_lock guard(tree_lock_);
  const DriveNode* folder = tree_.find(parent);
  if (folder == nullptr || !folder->folder || !folder->attached) return {};
  const std::string above = tree_.path_of(parent);
  return above.empty() ? name : above + "/" + name;
}

// Reads the current connection only. When there is none, or it has closed, the result is EIO at
// once rather than a wait for a sign-in.
std::expected<KelvoConnection::Ptr, int> DriveFs::online_connection() const {
  KelvoConnection::Ptr connection = parts_.remote.connection();
  if (!connection) return std::unexpected(EIO);
  return connection;
}

template <typename T>
std::expected<void, int> DriveFs::remote_call(asio::awaitable<KelvoResult<T>> call, const KelvoConnection::Ptr& via,
                                              const std::string& what) {
  // An empty result means no answer came within READ_DEADLINE. The connection is not reported lost
  // here.
  auto result = wait_until(std::move(call), Clock::now() + READ_DEADLINE);
  if (!result) {
    log(what + ": no answer from the server");
    return std::unexpected(EIO);
  }
  // A not-found answer becomes ENOENT without a log line. Any other error is logged and passed to
  // remote.lost, which wakes the keeper only if this connection has really closed.
  if (!*result) {
    if (is_not_found(result->error())) return std::unexpected(ENOENT);
    log(what + ": " + result->error().message);
    parts_.remote.lost(via);
    return std::unexpected(EIO);
  }
  return {};
}

std::expected<DriveNode, int> DriveFs::make_folder(Ino parent, const std::string& name) {
  if (!acceptable_name(name)) {
    log("refused the folder name \"" + name + "\": the server cannot hold it");
    return std::unexpected(EINVAL);
  }
  const std::string path = child_path(parent, name);
  if (path.empty()) return std::unexpected(ENOENT);
  {
    std::shared_lock guard(tree_lock_);
    if (tree_.child(parent, name) != nullptr) return std::unexpected(EEXIST);
  }
  auto connection = online_connection();
  if (!connection) return std::unexpected(connection.error());
  if (auto made = remote_call((*connection)->create_folder(key_of(path)), *connection, "mkdir " + path); !made)
    return std::unexpected(made.error());
  // The node is copied while the exclusive lock is held, so the caller never reads the tree
  // unguarded. names_changed then runs after the lock is released.
  std::unique_lock guard(tree_lock_);
  const DriveNode* node = tree_.add(parent, name, true, 0, now_seconds());
  if (node == nullptr) return std::unexpected(EEXIST);
  tree_.remember(node->ino);
  const DriveNode copy = *node;
  guard.unlock();
  if (parts_.names_changed) parts_.names_changed();
  return copy;
}

// An outbox entry whose base does not exist was never uploaded, so only the local entry is
// dropped. Otherwise the server delete must succeed, or answer ENOENT (already gone), before the
// entry, the node and the synced mark are removed.
std::expected<void, int> DriveFs::remove_file(Ino parent, const std::string& name) {
  Ino ino = 0;
  std::int64_t staged = 0;
  std::string path;
  {
    std::shared_lock guard(tree_lock_);
    const DriveNode* node = tree_.child(parent, name);
    if (node == nullptr) return std::unexpected(ENOENT);
    if (node->folder) return std::unexpected(EISDIR);
    ino = node->ino;
    staged = node->staged;
    path = tree_.path_of(ino);
  }
  // A staged value of 0 means the node has no outbox entry.
  const std::optional<Outbox::Entry> entry = staged != 0 ? parts_.outbox.get(staged) : std::nullopt;
  if (!entry || entry->base.exists) {
    auto connection = online_connection();
    if (!connection) return std::unexpected(connection.error());
    auto deleted = remote_call((*connection)->delete_object(key_of(path)), *connection, "rm " + path);
    if (!deleted && deleted.error() != ENOENT) return deleted;
  }
  if (entry) (void)parts_.outbox.remove(entry->id);
  {
    std::unique_lock guard(tree_lock_);
    tree_.remove(ino);
  }
  {
    std::lock_guard guard(synced_lock_);
    // The path loses its synced mark, so the mark does not outlive the file.
    synced_.erase(path);
  }
  if (parts_.names_changed) parts_.names_changed();
  return {};
}

// Emptiness is judged from the local tree only. Folder keys on the server end in "/", which is why
// the delete below adds that suffix.
std::expected<void, int> DriveFs::remove_folder(Ino parent, const std::string& name) {
  Ino ino = 0;
  std::string path;
  {
    std::shared_lock guard(tree_lock_);
    const DriveNode* node = tree_.child(parent, name);
    if (node == nullptr) return std::unexpected(ENOENT);
    if (!node->folder) return std::unexpected(ENOTDIR);
    if (!node->children.empty()) return std::unexpected(ENOTEMPTY);
    ino = node->ino;
    path = tree_.path_of(ino);
  }
  auto connection = online_connection();
  if (!connection) return std::unexpected(connection.error());
  auto deleted = remote_call((*connection)->delete_object(key_of(path) + "/"), *connection, "rmdir " + path);
  if (!deleted && deleted.error() != ENOENT) return deleted;
  {
    std::unique_lock guard(tree_lock_);
    tree_.remove(ino);
  }
  if (parts_.names_changed) parts_.names_changed();
  return {};
}

std::expected<void, int> DriveFs::rename(Ino parent, const std::string& name, Ino new_parent,
                                         const std::string& new_name, unsigned flags) {
  // RENAME_EXCHANGE asks for two names to be swapped, and that is refused with EINVAL.
  if ((flags & RENAME_EXCHANGE) != 0) return std::unexpected(EINVAL);
  if (!acceptable_name(new_name)) {
    log("refused the name \"" + new_name + "\": the server cannot hold it");
    return std::unexpected(EINVAL);
  }
  DriveNode source;
  std::optional<DriveNode> target;
  std::string from, to;
  {
    std::shared_lock guard(tree_lock_);
    const DriveNode* s = tree_.child(parent, name);
    const DriveNode* folder = tree_.find(new_parent);
    if (s == nullptr || folder == nullptr || !folder->folder) return std::unexpected(ENOENT);
    source = *s;
    if (const DriveNode* t = tree_.child(new_parent, new_name)) target = *t;
    from = tree_.path_of(s->ino);
    to = tree_.path_of(new_parent);
    // `to` is built the same way child_path builds a path. With `from` equal to "docs", a target
    // of "docs/old" starts with "docs/" and is refused, while "docs2" passes because the slash is
    // part of the test.
    to = to.empty() ? new_name : to + "/" + new_name;
    // A folder cannot go below itself.
    if (source.folder && (to == from || to.starts_with(from + "/"))) return std::unexpected(EINVAL);
  }
  // When both names lead to the same node, nothing changes and the rename succeeds.
  if (target && target->ino == source.ino) return {};
  // These checks mirror rename(2): no overwrite under RENAME_NOREPLACE, folder only over folder,
  // file only over file, and only over an empty folder.
  if (target) {
    if ((flags & RENAME_NOREPLACE) != 0) return std::unexpected(EEXIST);
    if (source.folder && !target->folder) return std::unexpected(ENOTDIR);
    if (!source.folder && target->folder) return std::unexpected(EISDIR);
    if (target->folder && !target->children.empty()) return std::unexpected(ENOTEMPTY);
  }
  const std::optional<Outbox::Entry> staged = source.staged != 0 ? parts_.outbox.get(source.staged) : std::nullopt;
  const std::optional<Outbox::Entry> replaced =
      target && target->staged != 0 ? parts_.outbox.get(target->staged) : std::nullopt;
  // The rename stays local only for a file whose outbox entry has no server copy. Folders always
  // go through the server.
  const bool only_local = !source.folder && staged && !staged->base.exists;

  if (only_local) {
    // Nothing on the server yet: the upload goes to the new name. A file it replaces there is one
    // this device has seen, so the upload may replace it.
    if (target) {
      // The tree's size and time of the target are taken as what the server holds. If the target
      // is itself staged, its entry's base is used instead. Rebasing lets the pending upload
      // replace that object.
      Base seen{true, target->size, target->mtime};
      if (replaced) seen = replaced->base;
      (void)parts_.outbox.rebase(staged->id, seen);
    }
  } else {
    auto connection = online_connection();
    if (!connection) return std::unexpected(connection.error());
    // An empty target folder is deleted on the server first. ENOENT there means it was already
    // gone.
    if (target && target->folder) {
      auto gone = remote_call((*connection)->delete_object(key_of(to) + "/"), *connection, "rename over " + to);
      if (!gone && gone.error() != ENOENT) return gone;
    }
    std::expected<void, int> moved;
    if (source.folder) {
      moved = remote_call((*connection)->rename_folder(key_of(from) + "/", key_of(to) + "/"), *connection,
                          "rename " + from);
    } else {
      moved = remote_call((*connection)->rename(key_of(from), key_of(to)), *connection, "rename " + from);
    }
    if (!moved) return moved;
  }
  // The replaced target's own staged entry is dropped, and outbox.move carries staged entries from
  // the old path to the new one. A failure of outbox.move is only logged, because the server
  // already holds the new name.
  if (replaced) (void)parts_.outbox.remove(replaced->id);
  if (auto kept = parts_.outbox.move(from, to, source.folder); !kept) {
    log("rename " + from + ": the outbox could not follow: " + std::to_string(kept.error()));
  }
  {
    std::unique_lock guard(tree_lock_);
    tree_.move(source.ino, new_parent, new_name);
  }
  {
    // Both paths lose their synced mark: the old one no longer exists, and the new one now holds
    // other content.
    std::lock_guard guard(synced_lock_);
    synced_.erase(from);
    synced_.erase(to);
  }
  if (parts_.names_changed) parts_.names_changed();
  return {};
}

}  // namespace kelvo::drive
