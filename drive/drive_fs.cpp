// Bridges the kernel's FUSE low-level requests to the drive's tree, chunk cache and outbox. mount
// builds one static table of Ops handlers and a session whose userdata is this DriveFs, so the
// handlers reach it through fs_of; run then serves requests on up to 32 threads until the loop
// ends. The tree is guarded by tree_lock_: shared for plain look-ups, exclusive where lookup
// counts or kernel_versions_ change. Open files and folders travel as raw pointers in fi->fh from
// open, create or opendir to release or releasedir. apply lays staged outbox files over each new
// listing and then tells the kernel which inodes and names to drop, while read answers from cached
// chunk files and fetches missing ones before a deadline.
#define FUSE_USE_VERSION 312
#include "drive/drive_fs.h"

#include <fuse_lowlevel.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Handed to posix_spawnp so fusermount3 runs with this process's environment.
extern char** environ;

namespace kelvo::drive {
namespace {

// The kernel may keep names and attributes this long; every change the drive learns of is told
// to it at once, so the time only bounds how long a missed one could last.
constexpr double CACHE_SECONDS = 60.0;
// A reader whose next read starts this close to where the last one ended goes forward.
constexpr std::uint64_t FORWARD_SLACK = 2u << 20;
// What one read request may ask for, and what the kernel reads ahead of a reader.
constexpr unsigned MAX_TRANSFER = 1u << 20;

// Extended attributes the drive answers itself: the state one is read-only, the pin one reads and
// takes "1" or "0".
constexpr char STATE_ATTRIBUTE[] = "user.kelvo.state";
constexpr char PIN_ATTRIBUTE[] = "user.kelvo.pin";

// The userdata is the DriveFs that mount passed to fuse_session_new.
DriveFs& fs_of(fuse_req_t req) { return *static_cast<DriveFs*>(fuse_req_userdata(req)); }

// Built from the node alone: folders show 0755, two links and size 4096, files 0644, one link and
// their listed size, and every file belongs to the running user. All three times are the node's
// mtime, whole seconds only.
struct stat attributes_of(const DriveNode& node) {
  struct stat st {};
  st.st_ino = node.ino;
  st.st_mode = node.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st.st_nlink = node.folder ? 2 : 1;
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  st.st_size = node.folder ? 4096 : static_cast<off_t>(node.size);
  // Programs size their reads and writes by this: large ones cost fewer round trips.
  st.st_blksize = MAX_TRANSFER;
  // Counts 512-byte units rounded up: a 1000-byte file gives (1000 + 511) / 512 = 2.
  st.st_blocks = (st.st_size + 511) / 512;
  st.st_mtim.tv_sec = node.mtime;
  st.st_ctim.tv_sec = node.mtime;
  st.st_atim.tv_sec = node.mtime;
  return st;
}

// Names and attributes share the same kernel cache time.
fuse_entry_param entry_of(const DriveNode& node) {
  fuse_entry_param e{};
  e.ino = node.ino;
  e.attr = attributes_of(node);
  e.attr_timeout = CACHE_SECONDS;
  e.entry_timeout = CACHE_SECONDS;
  return e;
}

// Follows the xattr size protocol: size 0 asks only for the length, a buffer too small gets
// ERANGE, otherwise the bytes go back without a trailing NUL. For "pinned", size 0 replies 6 and
// size 4 replies ERANGE.
void reply_value(fuse_req_t req, const std::string& value, std::size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, value.size());
  } else if (size < value.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

}  // namespace

const char* to_string(FileState state) {
  switch (state) {
    case FileState::Cloud:
      return "cloud";
    case FileState::Cached:
      return "cached";
    case FileState::Pinned:
      return "pinned";
    case FileState::Pending:
      return "pending";
    case FileState::Uploading:
      return "uploading";
    case FileState::Synced:
      return "synced";
  }
  // Reached only for a value outside the enum, which then shows as "cloud".
  return "cloud";
}

// A snapshot taken at opendir, so readdir offsets index a fixed list even while the tree changes
// underneath.
struct DriveFs::OpenFolder {
  struct Entry {
    std::string name;
    Ino ino;
  };
  std::vector<Entry> entries;  // ".", ".." and the children when the folder was opened
};

// The static handlers registered in mount; each one replies exactly once, or with fuse_reply_none
// for forgets.
struct DriveFs::Ops {
  static void init(void*, fuse_conn_info* conn) {
    // 1 MiB both for readahead and for a single write, matching the block size reported in
    // attributes.
    conn->max_readahead = MAX_TRANSFER;
    conn->max_write = MAX_TRANSFER;
    // Every listing comes with attributes: `ls -l` costs no lookup per file.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // Reads are answered from the chunk files by splicing: no copy through this process.
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  }

  // Waits, bounded, for the first listing so that names looked up just after mounting are not
  // answered ENOENT too early.
  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    DriveFs& fs = fs_of(req);
    fs.wait_ready();
    // Exclusive, because remember changes the node's lookup count.
    std::unique_lock guard(fs.tree_lock_);
    const DriveNode* node = fs.tree_.child(parent, name);
    if (node == nullptr) {
      guard.unlock();
      fuse_reply_err(req, ENOENT);
      return;
    }
    // Built before the unlock, since the node pointer is valid only while the lock is held.
    const fuse_entry_param e = entry_of(*node);
    // Each entry reply is one kernel lookup; forget later takes the same count back, and the tree
    // keeps the node while the count is above zero.
    fs.tree_.remember(node->ino);
    guard.unlock();
    fuse_reply_entry(req, &e);
  }

  // count is how many earlier lookups the kernel drops at once.
  static void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
    DriveFs& fs = fs_of(req);
    {
      std::unique_lock guard(fs.tree_lock_);
      fs.tree_.forget(ino, count);
    }
    fuse_reply_none(req);
  }

  // The batched form of forget: every pair is applied under one lock.
  static void forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    DriveFs& fs = fs_of(req);
    {
      std::unique_lock guard(fs.tree_lock_);
      for (std::size_t i = 0; i < count; ++i) fs.tree_.forget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
  }

  // Answers from the tree without wait_ready: the kernel asks only about inodes it already holds.
  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    DriveFs& fs = fs_of(req);
    std::shared_lock guard(fs.tree_lock_);
    const DriveNode* node = fs.tree_.find(ino);
    if (node == nullptr) {
      guard.unlock();
      fuse_reply_err(req, ENOENT);
      return;
    }
    const struct stat st = attributes_of(*node);
    guard.unlock();
    fuse_reply_attr(req, &st, CACHE_SECONDS);
  }

  static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    DriveFs& fs = fs_of(req);
    // open_file does the opening and the checks on flags; its error is the errno sent back.
    auto file = fs.open_file(ino, fi->flags);
    if (!file) {
      fuse_reply_err(req, file.error());
      return;
    }
    {
      // The pages the kernel kept are good only while the file has the content they came from.
      std::unique_lock guard(fs.tree_lock_);
      const DriveNode* node = fs.tree_.find(ino);
      // The version the kernel last read for this inode; operator[] starts a new entry at 0. With
      // node version 3, a first open gives 0 != 3, so the pages are dropped and 3 is stored; a
      // second open at version 3 keeps them. A missing node drops the pages and leaves the record
      // as it was.
      std::uint64_t& cached = fs.kernel_versions_[ino];
      fi->keep_cache = node != nullptr && cached == node->version;
      if (node != nullptr) cached = node->version;
    }
    // The OpenFile is owned through fh from here until release rebuilds the unique_ptr.
    fi->fh = reinterpret_cast<std::uint64_t>(file->release());
    fuse_reply_open(req, fi);
  }

  // The mode is ignored: every file shows 0644.
  static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    DriveFs& fs = fs_of(req);
    auto made = fs.create(parent, name, fi->flags);
    if (!made) {
      fuse_reply_err(req, made.error());
      return;
    }
    const fuse_entry_param e = entry_of(made->first);
    fi->fh = reinterpret_cast<std::uint64_t>(made->second.release());
    fuse_reply_create(req, &e, fi);
  }

  static void write(fuse_req_t req, fuse_ino_t, const char* data, std::size_t size, off_t offset, fuse_file_info* fi) {
    // On success the reply carries the count of bytes that DriveFs::write reports.
    auto written =
        fs_of(req).write(*reinterpret_cast<OpenFile*>(fi->fh), data, size, static_cast<std::uint64_t>(offset));
    if (!written) {
      fuse_reply_err(req, written.error());
      return;
    }
    fuse_reply_write(req, *written);
  }

  static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    DriveFs& fs = fs_of(req);
    // Starts as ENOENT so that a request changing neither size nor time falls back to the tree
    // below.
    std::expected<DriveNode, int> node = std::unexpected(ENOENT);
    // fi is null when the truncate comes by path rather than through an open file.
    OpenFile* open = fi != nullptr ? reinterpret_cast<OpenFile*>(fi->fh) : nullptr;
    if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
      node = fs.set_size(ino, static_cast<std::uint64_t>(attr->st_size), open);
      if (!node) {
        fuse_reply_err(req, node.error());
        return;
      }
    }
    if ((to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0) {
      // MTIME_NOW takes the wall clock in whole seconds; otherwise the requested seconds are used.
      const std::int64_t mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) != 0 ? std::time(nullptr) : attr->st_mtim.tv_sec;
      node = fs.set_mtime(ino, mtime);
    }
    // Owners and modes are the drive's own (the user's, 0644 and 0755): changing them is accepted
    // and changes nothing, as tools that copy with attributes expect.
    if (!node) {
      // Reached for owner and mode changes alone, which reply with the unchanged attributes.
      std::shared_lock guard(fs.tree_lock_);
      if (const DriveNode* found = fs.tree_.find(ino)) node = *found;
    }
    if (!node) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    const struct stat st = attributes_of(*node);
    fuse_reply_attr(req, &st, CACHE_SECONDS);
  }

  static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    // A close returns only once what was written is on disk: a file closed is a file kept.
    auto synced = fs_of(req).sync(*reinterpret_cast<OpenFile*>(fi->fh));
    fuse_reply_err(req, synced ? 0 : synced.error());
  }

  static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    // The datasync flag is ignored: both kinds take the same sync.
    auto synced = fs_of(req).sync(*reinterpret_cast<OpenFile*>(fi->fh));
    fuse_reply_err(req, synced ? 0 : synced.error());
  }

  static void read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    // read gives back open descriptors with ranges; this handler owns them and closes them after
    // the reply.
    auto pieces = fs_of(req).read(*file, static_cast<std::uint64_t>(offset), size);
    if (!pieces) {
      fuse_reply_err(req, pieces.error());
      return;
    }
    // A bufvec of as many fd buffers as there are pieces (its last member is an array of one).
    const std::size_t count = std::max<std::size_t>(pieces->size(), 1);
    // Room for the header plus count - 1 more buffers. count is at least 1, so even an empty
    // result has the header's own buffer member.
    std::vector<std::byte> storage(sizeof(fuse_bufvec) + (count - 1) * sizeof(fuse_buf));
    auto* data = new (storage.data()) fuse_bufvec{};
    data->count = pieces->size();
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      const Piece& p = (*pieces)[i];
      fuse_buf& b = data->buf[i];
      b = fuse_buf{};
      b.size = p.length;
      // Each buffer is read from its descriptor at pos, and short reads are retried.
      b.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
      b.fd = p.fd;
      b.pos = static_cast<off_t>(p.offset);
    }
    if (pieces->empty()) {
      // A zero-length reply is end of file.
      fuse_reply_buf(req, nullptr, 0);
    } else {
      // Lets libfuse move pages from the chunk files into the reply rather than copying them.
      fuse_reply_data(req, data, FUSE_BUF_SPLICE_MOVE);
    }
    // By now libfuse has read or spliced every buffer, so the descriptors can be closed.
    for (const Piece& p : *pieces) ::close(p.fd);
  }

  static void release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    // Ownership returns to a unique_ptr, and close decides what happens to the file's contents.
    fs_of(req).close(std::unique_ptr<OpenFile>(reinterpret_cast<OpenFile*>(fi->fh)));
    fuse_reply_err(req, 0);
  }

  // Waits for the first listing as lookup does, so a folder opened at mount time is not listed
  // empty.
  static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    DriveFs& fs = fs_of(req);
    fs.wait_ready();
    std::shared_lock guard(fs.tree_lock_);
    const DriveNode* node = fs.tree_.find(ino);
    // Missing gives ENOENT, a file gives ENOTDIR.
    if (node == nullptr || !node->folder) {
      guard.unlock();
      fuse_reply_err(req, node == nullptr ? ENOENT : ENOTDIR);
      return;
    }
    auto folder = std::make_unique<OpenFolder>();
    folder->entries.reserve(node->children.size() + 2);
    folder->entries.push_back({".", node->ino});
    folder->entries.push_back({"..", node->parent});
    for (const auto& [name, child] : node->children) folder->entries.push_back({name, child});
    guard.unlock();
    fi->fh = reinterpret_cast<std::uint64_t>(folder.release());
    fuse_reply_open(req, fi);
  }

  static void readdir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    list(req, size, offset, fi, false);
  }

  static void readdirplus(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    list(req, size, offset, fi, true);
  }

  // list fills one reply of a folder listing from entry `offset` on; with attributes (plus), every
  // entry but "." and ".." counts as a lookup.
  static void list(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    DriveFs& fs = fs_of(req);
    const auto* folder = reinterpret_cast<OpenFolder*>(fi->fh);
    // Fills at most the size the kernel asked for; whatever is unused is not sent.
    std::vector<char> buffer(size);
    std::size_t used = 0;
    // Exclusive, since the plus form calls remember.
    std::unique_lock guard(fs.tree_lock_);
    // offset is the index of the next entry, because each entry carries i + 1: a reply that ended
    // after index 4 leaves offset 5 for the next call.
    for (std::size_t i = static_cast<std::size_t>(offset); i < folder->entries.size(); ++i) {
      const auto& entry = folder->entries[i];
      const DriveNode* node = fs.tree_.find(entry.ino);
      // Entries removed since opendir are skipped but keep their index, so later offsets stay
      // right.
      if (node == nullptr) continue;
      const fuse_entry_param e = entry_of(*node);
      const auto next = static_cast<off_t>(i + 1);
      const std::size_t needed =
          plus ? fuse_add_direntry_plus(req, buffer.data() + used, size - used, entry.name.c_str(), &e, next)
               : fuse_add_direntry(req, buffer.data() + used, size - used, entry.name.c_str(), &e.attr, next);
      // The add functions report the size needed even when it does not fit; such an entry is left
      // for the next call and not remembered.
      if (needed > size - used) break;
      used += needed;
      if (plus && i >= 2) fs.tree_.remember(entry.ino);
    }
    guard.unlock();
    fuse_reply_buf(req, buffer.data(), used);
  }

  static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    // Frees the snapshot that opendir put in fh.
    delete reinterpret_cast<OpenFolder*>(fi->fh);
    fuse_reply_err(req, 0);
  }

  static void statfs(fuse_req_t req, fuse_ino_t) {
    DriveFs& fs = fs_of(req);
    struct statvfs st {};
    // Blocks of 4096 bytes: 2^32 of them reads as 16 TiB free.
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    // The drive's quota is the server's business; report plenty of room.
    st.f_blocks = st.f_bfree = st.f_bavail = 1ull << 32;
    {
      std::shared_lock guard(fs.tree_lock_);
      // The file count reported is the number of nodes in the tree.
      st.f_files = fs.tree_.node_count();
    }
    st.f_ffree = st.f_favail = 1ull << 32;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
  }

  static void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size) {
    DriveFs& fs = fs_of(req);
    const bool state = std::strcmp(name, STATE_ATTRIBUTE) == 0;
    // Any other name is reported as absent.
    if (!state && std::strcmp(name, PIN_ATTRIBUTE) != 0) {
      fuse_reply_err(req, ENODATA);
      return;
    }
    std::shared_lock guard(fs.tree_lock_);
    const DriveNode* found = fs.tree_.find(ino);
    if (found == nullptr) {
      guard.unlock();
      fuse_reply_err(req, ENOENT);
      return;
    }
    // The node and its path are copied under the lock, so state_of can take its own locks and
    // consult the outbox and cache after the unlock.
    const DriveNode node = *found;
    const std::string path = fs.tree_.path_of(ino);
    guard.unlock();
    if (state) {
      reply_value(req, to_string(fs.state_of(node, path)), size);
    } else {
      // "1" whenever the pins cover the path, not only when this exact path was pinned.
      reply_value(req, fs.parts_.pins.covers(path) ? "1" : "0", size);
    }
  }

  static void listxattr(fuse_req_t req, fuse_ino_t, std::size_t size) {
    // Built once: both names, each ended by NUL, as the listing protocol wants.
    static const std::string names = std::string(STATE_ATTRIBUTE) + '\0' + PIN_ATTRIBUTE + '\0';
    reply_value(req, names, size);
  }

  static void setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, std::size_t size, int) {
    if (std::strcmp(name, PIN_ATTRIBUTE) != 0) {
      // The state is read-only, so EPERM; any other name is unsupported.
      fuse_reply_err(req, std::strcmp(name, STATE_ATTRIBUTE) == 0 ? EPERM : ENOTSUP);
      return;
    }
    const std::string_view text(value, size);
    // The value must be exactly one byte, "1" or "0"; "1\n" gets EINVAL.
    if (text != "1" && text != "0") {
      fuse_reply_err(req, EINVAL);
      return;
    }
    pin(req, ino, text == "1");
  }

  static void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    if (std::strcmp(name, PIN_ATTRIBUTE) != 0) {
      fuse_reply_err(req, std::strcmp(name, STATE_ATTRIBUTE) == 0 ? EPERM : ENODATA);
      return;
    }
    // Removing the attribute unpins.
    pin(req, ino, false);
  }

  // Turns an empty success into 0, or sends the carried errno.
  static void reply(fuse_req_t req, const std::expected<void, int>& done) {
    fuse_reply_err(req, done ? 0 : done.error());
  }

  // The mode is ignored: every folder shows 0755.
  static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto made = fs_of(req).make_folder(parent, name);
    if (!made) {
      fuse_reply_err(req, made.error());
      return;
    }
    const fuse_entry_param e = entry_of(*made);
    fuse_reply_entry(req, &e);
  }

  static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    reply(req, fs_of(req).remove_file(parent, name));
  }

  static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    reply(req, fs_of(req).remove_folder(parent, name));
  }

  static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
                     unsigned flags) {
    // The rename flags are passed on for DriveFs::rename to honour or refuse.
    reply(req, fs_of(req).rename(parent, name, new_parent, new_name, flags));
  }

  // The server holds files and folders only.
  static void refuse(fuse_req_t req, const char* what) {
    fs_of(req).log(std::string("refused ") + what + ": the drive holds only files and folders");
    fuse_reply_err(req, EPERM);
  }
  static void mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req, "a device or pipe"); }
  static void symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { refuse(req, "a symbolic link"); }
  static void link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { refuse(req, "a hard link"); }

  static void pin(fuse_req_t req, fuse_ino_t ino, bool pinned) {
    DriveFs& fs = fs_of(req);
    std::string path;
    {
      std::shared_lock guard(fs.tree_lock_);
      const DriveNode* node = fs.tree_.find(ino);
      // A node no longer attached to the tree cannot be pinned by path, so ENOENT.
      if (node == nullptr || !node->attached) {
        guard.unlock();
        fuse_reply_err(req, ENOENT);
        return;
      }
      path = fs.tree_.path_of(ino);
    }
    // Any failure to record the pin is reported as EIO.
    if (auto set = fs.parts_.pins.set(path, pinned); !set) {
      fuse_reply_err(req, EIO);
      return;
    }
    // The callback is optional and runs only after a pin was recorded.
    if (fs.parts_.pins_changed) fs.parts_.pins_changed();
    fuse_reply_err(req, 0);
  }
};

DriveFs::DriveFs(DriveParts parts) : parts_(std::move(parts)) {}

// session_ is set only when mount got a session; a failed mount already destroyed and cleared it.
DriveFs::~DriveFs() {
  if (session_ != nullptr) fuse_session_destroy(session_);
}

// The remote key is the account's home prefix followed by the drive path.
std::string DriveFs::key_of(const std::string& path) const { return parts_.remote.home_prefix() + path; }

std::expected<void, std::string> DriveFs::mount(const std::filesystem::path& folder) {
  // Built once and shared by every DriveFs; handlers left out stay null.
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = Ops::init;
    o.lookup = Ops::lookup;
    o.forget = Ops::forget;
    o.forget_multi = Ops::forget_multi;
    o.getattr = Ops::getattr;
    o.open = Ops::open;
    o.read = Ops::read;
    o.release = Ops::release;
    o.opendir = Ops::opendir;
    o.readdir = Ops::readdir;
    o.readdirplus = Ops::readdirplus;
    o.releasedir = Ops::releasedir;
    o.statfs = Ops::statfs;
    o.getxattr = Ops::getxattr;
    o.listxattr = Ops::listxattr;
    o.setxattr = Ops::setxattr;
    o.removexattr = Ops::removexattr;
    o.setattr = Ops::setattr;
    o.mknod = Ops::mknod;
    o.mkdir = Ops::mkdir;
    o.unlink = Ops::unlink;
    o.rmdir = Ops::rmdir;
    o.symlink = Ops::symlink;
    o.rename = Ops::rename;
    o.link = Ops::link;
    o.create = Ops::create;
    o.write = Ops::write;
    o.flush = Ops::flush;
    o.fsync = Ops::fsync;
    return o;
  }();
  std::string program = "kelvo-drive-fs";
  std::string dash_o = "-o";
  // default_permissions lets the kernel check access against the modes that attributes_of reports.
  std::string options = "default_permissions,fsname=kelvo,subtype=kelvo";
  char* argv[] = {program.data(), dash_o.data(), options.data(), nullptr};
  // Three arguments: the program name, "-o" and the option string.
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  session_ = fuse_session_new(&args, &ops, sizeof ops, this);
  if (session_ == nullptr) return std::unexpected("cannot start a FUSE session (is /dev/fuse there?)");
  if (fuse_session_mount(session_, folder.c_str()) != 0) {
    // Destroyed here and cleared, so the destructor does not destroy it a second time.
    fuse_session_destroy(session_);
    session_ = nullptr;
    return std::unexpected("cannot mount " + folder.string());
  }
  // SIGINT, SIGTERM and SIGHUP end the session loop rather than the process.
  fuse_set_signal_handlers(session_);
  // mounted_ is set last and under mount_lock_, so apply sends no invalidations before the session
  // is mounted.
  std::lock_guard guard(mount_lock_);
  folder_ = folder;
  mounted_ = true;
  return {};
}

// Blocks until the loop ends; up to 32 worker threads, keeping 8 idle ones for new requests.
void DriveFs::run() {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, 32);
  fuse_loop_cfg_set_idle_threads(config, 8);
  fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);
  // Handlers are removed before unmount; if unmount was already called elsewhere, the mounted_
  // check turns this call into nothing.
  fuse_remove_signal_handlers(session_);
  unmount();
}

void DriveFs::unmount() {
  // May be called from any thread; only the first call reaches fuse_session_unmount.
  std::lock_guard guard(mount_lock_);
  if (!mounted_) return;
  mounted_ = false;
  fuse_session_unmount(session_);
}

// Wakes every thread sleeping in wait_ready.
void DriveFs::set_ready() {
  std::lock_guard guard(ready_lock_);
  ready_ = true;
  ready_changed_.notify_all();
}

// Sets the time after which ready() holds even if no listing has come.
void DriveFs::set_ready_after(std::chrono::milliseconds wait) {
  std::lock_guard guard(ready_lock_);
  ready_by_ = std::chrono::steady_clock::now() + wait;
  ready_changed_.notify_all();
}

bool DriveFs::ready() const {
  std::lock_guard guard(ready_lock_);
  return ready_ || std::chrono::steady_clock::now() >= ready_by_;
}

// Returns as soon as ready_ is set, or at the earlier of FIRST_LISTING_WAIT from now and
// ready_by_. If ready_by_ has already passed, it returns at once.
void DriveFs::wait_ready() {
  std::unique_lock guard(ready_lock_);
  const auto deadline = std::min(std::chrono::steady_clock::now() + FIRST_LISTING_WAIT, ready_by_);
  ready_changed_.wait_until(guard, deadline, [&] { return ready_; });
}

bool DriveFs::mounted() const {
  std::lock_guard guard(mount_lock_);
  return mounted_;
}

void DriveFs::apply(const Listing& listing, bool all_folders) {
  // The staged files over the listing: their local size and time, and the new ones.
  Listing shown = listing;
  // Staged entries are copied out first, so the tree lock is not held while the outbox is read.
  const std::vector<Outbox::Entry> staged = parts_.outbox.all();
  if (!staged.empty()) {
    std::unordered_map<std::string, std::size_t> at;
    // Maps each listed path to its index, so a staged file replaces its listed entry rather than
    // appearing twice.
    for (std::size_t i = 0; i < shown.objects.size(); ++i) at.emplace(shown.objects[i].path, i);
    for (const Outbox::Entry& e : staged) {
      struct stat st {};
      // A staged entry whose local file cannot be stat'ed keeps the listed values.
      if (::stat(parts_.outbox.file_of(e.id).c_str(), &st) != 0) continue;
      // Local size and mtime win over the server's: the file shows what was last written.
      const ListedObject local{e.path, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec};
      if (auto it = at.find(e.path); it != at.end()) {
        shown.objects[it->second] = local;
      } else {
        shown.objects.push_back(local);
      }
    }
  }
  DriveTree::Changes changes;
  {
    std::unique_lock guard(tree_lock_);
    // The tree reports which files changed, which folders changed and which names were removed.
    changes = tree_.apply(shown);
    // Only this account's entries hold local content (the account may have changed).
    std::unordered_set<std::int64_t> ids;
    for (const Outbox::Entry& e : staged) ids.insert(e.id);
    tree_.keep_staged(ids);
    for (const Outbox::Entry& e : staged) {
      // Staged paths the tree does not resolve after the listing stay unmarked.
      if (const DriveNode* node = tree_.resolve(e.path)) tree_.set_staged(node->ino, e.id);
    }
    // Walks the whole tree depth-first and marks every folder, root included, for invalidation.
    if (all_folders) {
      changes.changed_folders.push_back(ROOT_INO);
      std::vector<Ino> stack{ROOT_INO};
      while (!stack.empty()) {
        const DriveNode* folder = tree_.find(stack.back());
        stack.pop_back();
        for (const auto& [name, child] : folder->children) {
          if (const DriveNode* node = tree_.find(child); node != nullptr && node->folder) {
            changes.changed_folders.push_back(child);
            stack.push_back(child);
          }
        }
      }
    }
  }
  if (!changes.changed_files.empty()) {
    // Paths are gathered under the tree lock and synced_ is changed afterwards, so the two locks
    // are never held together.
    std::vector<std::string> changed;
    {
      std::shared_lock guard(tree_lock_);
      for (Ino ino : changes.changed_files) changed.push_back(tree_.path_of(ino));
    }
    std::lock_guard guard(synced_lock_);
    for (const std::string& path : changed) synced_.erase(path);
  }
  // Held while notifying, so an unmount on another thread cannot end the session midway.
  std::lock_guard guard(mount_lock_);
  if (!mounted_) return;
  // Offset 0 and length 0 drop all cached pages and attributes of the inode.
  for (Ino ino : changes.changed_files) fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
  // Removed names are dropped from the kernel's name cache of their parent folder.
  for (const auto& [parent, name] : changes.removed)
    fuse_lowlevel_notify_inval_entry(session_, parent, name.c_str(), name.size());
  for (Ino ino : changes.changed_folders) fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
}

void DriveFs::uploaded(std::int64_t id, const std::string& path) {
  {
    std::unique_lock guard(tree_lock_);
    // Clears the staged mark only when the node still holds this id; a newer save staged under
    // another id keeps its mark.
    if (const DriveNode* node = tree_.resolve(path); node != nullptr && node->staged == id)
      tree_.set_staged(node->ino, 0);
  }
  std::lock_guard guard(synced_lock_);
  // Reported as synced until a listing marks the file changed.
  synced_.insert(path);
}

void DriveFs::log(const std::string& line) const {
  // The log callback is optional.
  if (parts_.log) parts_.log(line);
}

std::size_t DriveFs::file_count() const {
  std::shared_lock guard(tree_lock_);
  return tree_.file_count();
}

std::size_t DriveFs::folder_count() const {
  std::shared_lock guard(tree_lock_);
  return tree_.folder_count();
}

std::vector<DriveFs::FileRef> DriveFs::pinned_files() const {
  std::vector<FileRef> files;
  // With no pins the tree walk is skipped.
  if (parts_.pins.empty()) return files;
  std::shared_lock guard(tree_lock_);
  std::vector<std::pair<Ino, std::string>> stack{{ROOT_INO, ""}};
  while (!stack.empty()) {
    auto [ino, path] = std::move(stack.back());
    stack.pop_back();
    const DriveNode* node = tree_.find(ino);
    if (node == nullptr) continue;
    if (!node->folder) {
      if (parts_.pins.covers(path)) files.push_back({key_of(path), node->size, node->mtime});
      continue;
    }
    // Paths are relative with no leading slash, for example "Docs/a.txt".
    for (const auto& [name, child] : node->children) stack.emplace_back(child, path.empty() ? name : path + "/" + name);
  }
  return files;
}

std::expected<std::shared_ptr<const Manifest>, int> DriveFs::manifest_of(const FileRef& file,
                                                                         Clock::time_point deadline) {
  // A kept manifest is used only when key, size and mtime all match.
  if (auto kept = parts_.manifests.find(file.key, file.size, file.mtime)) return kept;
  KelvoConnection::Ptr connection = parts_.remote.wait_connection(deadline);
  if (!connection) return std::unexpected(EIO);
  // An empty result means the deadline passed: EIO.
  auto fetched = wait_until(connection->manifest(file.key), deadline);
  if (!fetched) return std::unexpected(EIO);
  if (!*fetched) {
    // A missing object is ENOENT; any other error marks the connection lost before EIO.
    if (is_not_found(fetched->error())) return std::unexpected(ENOENT);
    parts_.remote.lost(connection);
    return std::unexpected(EIO);
  }
  // The fetched manifest is kept for later opens and returned shared.
  return parts_.manifests.keep(std::move(**fetched));
}

FileState DriveFs::state_of(const DriveNode& node, const std::string& path) {
  // The order decides precedence: a staged outbox entry, then a pin, then folders as cloud, then
  // synced, then whether every chunk is in the cache.
  if (node.staged != 0) {
    const std::optional<Outbox::Entry> entry = parts_.outbox.get(node.staged);
    // Falls through when the outbox no longer has the entry.
    if (entry) return entry->state == Outbox::State::Uploading ? FileState::Uploading : FileState::Pending;
  }
  if (parts_.pins.covers(path)) return FileState::Pinned;
  if (node.folder) return FileState::Cloud;
  {
    std::lock_guard guard(synced_lock_);
    if (synced_.contains(path)) return FileState::Synced;
  }
  auto manifest = parts_.manifests.find(key_of(path), node.size, node.mtime);
  if (!manifest) return FileState::Cloud;
  for (const ChunkRef& chunk : manifest->chunks) {
    // One missing chunk makes the whole file count as cloud.
    if (!parts_.cache.contains(chunk.hash)) return FileState::Cloud;
  }
  return FileState::Cached;
}

std::expected<std::vector<DriveFs::Piece>, int> DriveFs::read(OpenFile& open, std::uint64_t offset, std::size_t size) {
  // A file with local content is read from its staging file, not from chunks.
  if (open.staging_fd >= 0) {
    auto piece = staged_piece(open, offset, size);
    if (!piece) return std::unexpected(piece.error());
    if (piece->length == 0) {
      ::close(piece->fd);
      return std::vector<Piece>();
    }
    return std::vector<Piece>{*piece};
  }
  // One deadline covers the manifest and every chunk of this read.
  const Clock::time_point deadline = Clock::now() + READ_DEADLINE;
  const FileRef& file = open.file;
  if (offset >= file.size || size == 0) return std::vector<Piece>();
  // Clamped to the file: a 100-byte read at offset 90 of a 150-byte file asks for 60.
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, file.size - offset));

  std::shared_ptr<const Manifest> manifest;
  bool forward = false;
  {
    std::lock_guard guard(open.lock);
    manifest = open.manifest;
    // Forward when within 2 MiB either way of where the last read ended. With next_offset at 4
    // MiB, a read at 5 MiB is forward; one at 7 MiB is not, since 7 > 4 + 2.
    forward = offset + FORWARD_SLACK >= open.next_offset && offset <= open.next_offset + FORWARD_SLACK;
    open.next_offset = offset + size;
  }
  // The manifest is fetched once per open and kept in it for later reads.
  if (!manifest) {
    auto found = manifest_of(file, deadline);
    if (!found) return std::unexpected(found.error());
    manifest = *found;
    std::lock_guard guard(open.lock);
    open.manifest = manifest;
  }
  const auto& chunks = manifest->chunks;
  const std::uint64_t end = std::min<std::uint64_t>(offset + size, manifest->size);
  if (offset >= end) return std::vector<Piece>();
  // Finds the first chunk starting after offset; stepping back gives the chunk holding offset.
  // With chunks at 0, 4 and 8 MiB, offset 5 MiB lands on 8, then 4. No chunk at or before offset
  // gives EIO.
  auto first = std::upper_bound(chunks.begin(), chunks.end(), offset,
                                [](std::uint64_t at, const ChunkRef& c) { return at < c.offset; });
  if (first == chunks.begin()) return std::unexpected(EIO);
  --first;
  if (forward) {
    // Asks for prefetch of the current chunk and up to MAX_AHEAD after it.
    const auto ahead_end = std::min(chunks.end(), first + 1 + ChunkFetcher::MAX_AHEAD);
    parts_.fetcher.fetch_ahead(std::span<const ChunkRef>(&*first, static_cast<std::size_t>(ahead_end - first)));
  }

  std::vector<Piece> pieces;
  // On failure the descriptors already opened are closed, so none leak.
  auto fail = [&](int code) {
    for (const Piece& p : pieces) ::close(p.fd);
    return std::unexpected(code);
  };
  for (auto chunk = first; chunk != chunks.end() && offset < end; ++chunk) {
    // With a chunk at 4 MiB of length 4 MiB, offset 5 MiB and end 10 MiB: inner 1 MiB and length 3
    // MiB; the next chunk gives inner 0 and length 2 MiB.
    const std::uint64_t inner = offset - chunk->offset;
    const std::size_t length = static_cast<std::size_t>(std::min(end, chunk->offset + chunk->len) - offset);
    std::optional<int> fd;
    // A chunk evicted or found damaged between its fetch and its opening is fetched once more.
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
      if (auto fetched = parts_.fetcher.fetch(*chunk, deadline); !fetched) return fail(fetched.error());
      fd = parts_.cache.open(chunk->hash);
    }
    if (!fd) return fail(EIO);
    pieces.push_back({*fd, inner, length});
    offset += length;
  }
  return pieces;
}

// ENOTCONN from stat marks a FUSE mount whose process is gone; any other result, a healthy mount
// or a missing folder alike, returns false and does nothing.
bool clear_stale_mount(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  // Root detaches lazily itself; other users run fusermount3 with -u and -z.
  if (::geteuid() == 0) return ::umount2(folder.c_str(), MNT_DETACH) == 0;
  std::string program = "fusermount3";
  std::string unmount = "-uz";
  std::string path = folder.string();
  char* argv[] = {program.data(), unmount.data(), path.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(child, &status, 0);
  // Success only when fusermount3 exited normally with status 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelvo::drive
