// DriveFs, the writes: files opened for writing are staged in the outbox, written there, made
// durable on flush and fsync, and handed to the uploader by their last close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "core/content/chunk.h"
#include "core/wire/codec.h"
#include "drive/drive_fs.h"

namespace kelvo::drive {
namespace {

// Wall-clock seconds since the epoch, used as the time of files this device changes.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// copy_range copies `length` bytes at `from_offset` of `from` to `to_offset` of `to`.
bool copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::uint64_t length) {
  // copy_file_range advances in and out, so the buffered fallback resumes at the first byte it did
  // not copy.
  auto in = static_cast<loff_t>(from_offset);
  auto out = static_cast<loff_t>(to_offset);
  while (length > 0) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, length, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero (end of the source) or an error ends this loop, and whatever is left goes through the
    // buffer.
    if (n <= 0) break;
    length -= static_cast<std::uint64_t>(n);
  }
  if (length == 0) return true;
  // Across file systems where copy_file_range is refused: through a buffer.
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    const ssize_t n = ::pread(from, buffer.data(), std::min<std::uint64_t>(length, buffer.size()), in);
    // A source that ends before length bytes were read makes the copy fail.
    if (n <= 0) return false;
    // A partial write is treated as a failure, not retried.
    if (::pwrite(to, buffer.data(), static_cast<std::size_t>(n), out) != n) return false;
    in += n;
    out += n;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::int64_t, int> DriveFs::stage_existing(Ino ino, bool truncate) {
  // One staging at a time: two writers opening the same file share one copy.
  std::lock_guard staging(staging_lock_);
  // path and file are copied out under the shared lock, so the download below runs without holding
  // tree_lock_.
  FileRef file;
  std::string path;
  {
    std::shared_lock guard(tree_lock_);
    const DriveNode* node = tree_.find(ino);
    if (node == nullptr || !node->attached) return std::unexpected(ENOENT);
    if (node->folder) return std::unexpected(EISDIR);
    // If another writer already staged the file, its entry is shared instead of downloaded again.
    // The id is recorded only after the copy completes, so a caller queued on staging_lock_ finds
    // it here.
    if (node->staged != 0) return node->staged;
    path = tree_.path_of(ino);
    file = {key_of(path), node->size, node->mtime};
  }
  // The entry is created before any content is fetched, with the file's current size and time in
  // its Base.
  auto entry = parts_.outbox.stage(path, Base{true, file.size, file.mtime});
  if (!entry) return std::unexpected(entry.error());
  // Every failure after the entry exists removes the entry again, so no half-filled staging
  // outlives the error.
  auto give_up = [&](int code) {
    (void)parts_.outbox.remove(entry->id);
    return std::unexpected(code);
  };
  // A truncating open or an empty file needs no content from the server.
  if (!truncate && file.size > 0) {
    const Clock::time_point deadline = Clock::now() + READ_DEADLINE;
    auto manifest = manifest_of(file, deadline);
    if (!manifest) return give_up(manifest.error());
    const int out = ::open(parts_.outbox.file_of(entry->id).c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return give_up(errno);
    int failure = 0;
    // All chunks are requested ahead first so their fetches can overlap; they are then consumed in
    // order below.
    for (const ChunkRef& chunk : (*manifest)->chunks) {
      parts_.fetcher.fetch_ahead(std::span<const ChunkRef>(&chunk, 1));
    }
    for (const ChunkRef& chunk : (*manifest)->chunks) {
      std::optional<int> in;
      // A fetch error ends the attempts at once. If the fetch succeeded but the cache cannot open
      // the chunk, the chunk is tried once more before failing with EIO.
      for (int attempt = 0; attempt < 2 && !in && failure == 0; ++attempt) {
        if (auto fetched = parts_.fetcher.fetch(chunk, deadline); !fetched) failure = fetched.error();
        if (failure == 0) in = parts_.cache.open(chunk.hash);
      }
      if (!in) {
        failure = failure != 0 ? failure : EIO;
        break;
      }
      // Each chunk is written at its own offset within the staging file.
      const bool copied = copy_range(*in, 0, out, chunk.offset, chunk.len);
      // errno is read before close can overwrite it. Only a full disk is reported as ENOSPC; any
      // other copy failure becomes EIO.
      const int code = errno;
      ::close(*in);
      if (!copied) {
        failure = code == ENOSPC ? ENOSPC : EIO;
        break;
      }
    }
    // The content is flushed to disk before the tree records the entry as this file's staging.
    if (failure == 0 && ::fdatasync(out) != 0) failure = errno;
    ::close(out);
    if (failure != 0) return give_up(failure);
  }
  std::unique_lock guard(tree_lock_);
  tree_.set_staged(ino, entry->id);
  return entry->id;
}

std::expected<std::unique_ptr<DriveFs::OpenFile>, int> DriveFs::open_file(Ino ino, int flags) {
  // Both O_WRONLY and O_RDWR count as writing.
  const bool writer = (flags & O_ACCMODE) != O_RDONLY;
  auto file = std::make_unique<OpenFile>();
  file->ino = ino;
  file->writer = writer;
  std::int64_t staged = 0;
  {
    std::shared_lock guard(tree_lock_);
    const DriveNode* node = tree_.find(ino);
    // A detached node that the kernel still holds can be opened; only an unknown inode fails.
    if (node == nullptr) return std::unexpected(ENOENT);
    if (node->folder) return std::unexpected(EISDIR);
    file->file = {key_of(tree_.path_of(ino)), node->size, node->mtime};
    staged = node->staged;
  }
  // A reader of an unstaged file gets no staging descriptor. A reader of a staged file reads the
  // local copy, including writes not yet uploaded.
  if (writer && staged == 0) {
    auto made = stage_existing(ino, (flags & O_TRUNC) != 0);
    if (!made) return std::unexpected(made.error());
    staged = *made;
  }
  if (staged == 0) return file;
  const int fd = ::open(parts_.outbox.file_of(staged).c_str(), (writer ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  // If the entry exists but its file does not, that is reported as an I/O error, not as a missing
  // name.
  if (fd < 0) return std::unexpected(errno == ENOENT ? EIO : errno);
  file->staging_fd = fd;
  file->staged = staged;
  if (writer) {
    // Truncated here as well, because an entry staged earlier keeps its content; stage_existing
    // only skips the download.
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(code);
    }
    std::lock_guard guard(writers_lock_);
    // Writers are counted per entry, so only the last close marks the entry Pending.
    ++writers_[staged];
    (void)parts_.outbox.opened(staged);
  }
  struct stat st {};
  // forward tracks writes that run in sequence from offset 0. It can only start while the staging
  // file is still empty.
  file->forward = writer && ::fstat(fd, &st) == 0 && st.st_size == 0;
  if ((flags & O_TRUNC) != 0 && writer) {
    std::unique_lock guard(tree_lock_);
    // After a truncation, the tree shows the file as empty at once, with the current time.
    tree_.update(ino, 0, now_seconds());
  }
  return file;
}

std::expected<std::pair<DriveNode, std::unique_ptr<DriveFs::OpenFile>>, int> DriveFs::create(Ino parent,
                                                                                             const std::string& name,
                                                                                             int) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  // Checked before anything is staged, so a refused name leaves no outbox entry.
  if (!is_valid_name(name) || !is_valid_utf8(bytes)) {
    log("refused the name \"" + name + "\": the server cannot hold it");
    return std::unexpected(EINVAL);
  }
  const std::string path = child_path(parent, name);
  // child_path gives "" when the parent is unknown.
  if (path.empty()) return std::unexpected(ENOENT);
  auto entry = parts_.outbox.stage(path, Base{});
  if (!entry) return std::unexpected(entry.error());
  DriveNode node;
  {
    std::unique_lock guard(tree_lock_);
    const DriveNode* made = tree_.add(parent, name, false, 0, now_seconds());
    // A refresh may have shown the new entry already (it lists the outbox too).
    if (const DriveNode* shown = tree_.child(parent, name);
        made == nullptr && shown != nullptr && !shown->folder && (shown->staged == 0 || shown->staged == entry->id)) {
      made = shown;
    }
    // Anything else under that name is a real conflict: the new entry is removed and the name is
    // reported taken. The lock is released first so the outbox work runs outside it.
    if (made == nullptr) {
      guard.unlock();
      (void)parts_.outbox.remove(entry->id);
      return std::unexpected(EEXIST);
    }
    tree_.set_staged(made->ino, entry->id);
    // The create reply hands the kernel a reference, counted like a lookup, so the node survives
    // until the kernel forgets it.
    tree_.remember(made->ino);
    // Copied out so it can still be returned after the lock is released.
    node = *made;
  }
  auto file = std::make_unique<OpenFile>();
  file->ino = node.ino;
  file->writer = true;
  file->file = {key_of(path), 0, node.mtime};
  file->staged = entry->id;
  // A new file is empty, so chunks can be reported as sequential writes from offset 0 complete
  // them.
  file->forward = true;
  file->staging_fd = ::open(parts_.outbox.file_of(entry->id).c_str(), O_RDWR | O_CLOEXEC);
  if (file->staging_fd < 0) return std::unexpected(EIO);
  std::lock_guard guard(writers_lock_);
  ++writers_[entry->id];
  return std::pair{std::move(node), std::move(file)};
}

std::expected<std::size_t, int> DriveFs::write(OpenFile& file, const char* data, std::size_t size,
                                               std::uint64_t offset) {
  if (!file.writer || file.staging_fd < 0) return std::unexpected(EBADF);
  std::size_t done = 0;
  while (done < size) {
    // pwrite may write less than asked; the loop continues from where it stopped, and retries on
    // EINTR.
    const ssize_t n = ::pwrite(file.staging_fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    done += static_cast<std::size_t>(n);
  }
  went_forward(file, offset, size);
  struct stat st {};
  // The size is read back from the staging file, so a write inside the file keeps its length: 10
  // bytes at offset 0 of a 100-byte file leave it at 100.
  if (::fstat(file.staging_fd, &st) == 0) {
    std::unique_lock guard(tree_lock_);
    tree_.update(file.ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
  }
  return done;
}

void DriveFs::went_forward(OpenFile& file, std::uint64_t offset, std::size_t size) {
  std::uint64_t first = 0, end = 0;
  {
    std::lock_guard guard(file.lock);
    if (!file.forward) return;
    if (offset != file.written) {  // a jump back or ahead: the rest is left to the upload
      file.forward = false;
      return;
    }
    // Only chunks completed by this write are reported. If written goes from 1.5·CHUNK_SIZE to
    // 2.5·CHUNK_SIZE, first is 1 and end is 2, so only the chunk at offset CHUNK_SIZE is reported.
    // A trailing partial chunk is never reported here.
    first = file.written / CHUNK_SIZE;
    file.written += size;
    end = file.written / CHUNK_SIZE;
  }
  if (!parts_.chunk_written) return;
  // The callback runs outside file.lock, once per completed chunk, with that chunk's byte offset.
  for (std::uint64_t chunk = first; chunk < end; ++chunk) parts_.chunk_written(file.staged, chunk * CHUNK_SIZE);
}

std::expected<DriveNode, int> DriveFs::set_size(Ino ino, std::uint64_t size, OpenFile* open) {
  if (open != nullptr && open->writer && open->staging_fd >= 0) {
    {
      std::lock_guard guard(open->lock);
      // Cutting or extending the file away from the written end breaks the sequence; truncating to
      // exactly written keeps it.
      open->forward = open->forward && size == open->written;
    }
    if (::ftruncate(open->staging_fd, static_cast<off_t>(size)) != 0) return std::unexpected(errno);
  } else {
    // Without an open writer, the file is staged here; truncating to 0 skips the download.
    auto staged = stage_existing(ino, size == 0);
    if (!staged) return std::unexpected(staged.error());
    if (::truncate(parts_.outbox.file_of(*staged).c_str(), static_cast<off_t>(size)) != 0)
      return std::unexpected(errno);
    // The same step that sync ends with for an open file.
    if (auto named = parts_.outbox.make_named(*staged); !named) return std::unexpected(named.error());
    // Truncated without a writer: nobody will close it, so it is due now.
    bool written = false;
    {
      std::lock_guard guard(writers_lock_);
      // An open writer will mark the entry Pending on its last close, so an entry is handed to the
      // uploader here only when it has no writer.
      written = writers_.contains(*staged);
    }
    if (!written) {
      (void)parts_.outbox.set_state(*staged, Outbox::State::Pending);
      if (parts_.staged_closed) parts_.staged_closed();
    }
  }
  std::unique_lock guard(tree_lock_);
  // In both branches, the tree takes the new size with the current time.
  tree_.update(ino, size, now_seconds());
  const DriveNode* node = tree_.find(ino);
  if (node == nullptr) return std::unexpected(ENOENT);
  return *node;
}

std::expected<DriveNode, int> DriveFs::set_mtime(Ino ino, std::int64_t mtime) {
  std::unique_lock guard(tree_lock_);
  const DriveNode* node = tree_.find(ino);
  if (node == nullptr) return std::unexpected(ENOENT);
  // Only a staged file's time can change: it is the time its upload carries (cp -p keeps it).
  if (node->staged != 0) {
    // UTIME_OMIT leaves the access time unchanged; the new modification time has whole seconds
    // only.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    // The tree shows the new time only if the staging file took it, so the two agree.
    if (::utimensat(AT_FDCWD, parts_.outbox.file_of(node->staged).c_str(), times, 0) == 0)
      tree_.update(ino, node->size, mtime);
  }
  // An unstaged file is returned unchanged instead of failing.
  return *tree_.find(ino);
}

std::expected<void, int> DriveFs::sync(OpenFile& file) {
  // Readers and files without staging have nothing to flush, so the call succeeds at once.
  if (!file.writer || file.staging_fd < 0) return {};
  if (::fdatasync(file.staging_fd) != 0) return std::unexpected(errno);
  return parts_.outbox.make_named(file.staged);
}

void DriveFs::close(std::unique_ptr<OpenFile> file) {
  if (file->staging_fd >= 0) ::close(file->staging_fd);
  if (!file->writer || file->staged == 0) return;
  {
    std::lock_guard guard(writers_lock_);
    auto it = writers_.find(file->staged);
    // If this is not the last writer of the entry, or the entry has no count at all, the entry is
    // left as it is.
    if (it == writers_.end() || --it->second > 0) return;
    writers_.erase(it);
  }
  (void)parts_.outbox.set_state(file->staged, Outbox::State::Pending);
  if (parts_.staged_closed) parts_.staged_closed();
}

std::expected<DriveFs::Piece, int> DriveFs::staged_piece(OpenFile& file, std::uint64_t offset, std::size_t size) {
  struct stat st {};
  if (::fstat(file.staging_fd, &st) != 0) return std::unexpected(errno);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // Clamped to the staging file's current length: offset 90 and size 50 on a 100-byte file give 10
  // bytes, and an offset at or past the end gives 0.
  const std::size_t n = offset >= length ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, length - offset));
  // A duplicate descriptor lets the piece be read independently of the open file's own descriptor,
  // which close shuts.
  const int fd = ::dup(file.staging_fd);
  if (fd < 0) return std::unexpected(errno);
  return Piece{fd, offset, n};
}

}  // namespace kelvo::drive
