/*
 * Writes files so that a crash leaves them absent or whole, creates folders whose entries survive
 * a crash, and tightens the modes of existing paths. write_file_durably ties these together: it
 * writes a temporary file, fsyncs and closes it, creates the target's folders through
 * make_dirs_durably, renames it, and then fsyncs the target's folder. file_error turns every
 * failed call into a StoreError, mapping a full disk or quota to InsufficientStorage.
 */
#include "server/store/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/store/secret.h"

namespace kelvo::server {
namespace {

// Fd closes the descriptor it holds.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may accept fewer bytes than asked. The loop advances past what was written and retries
// after a signal interruption.
std::expected<void, StoreError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                          const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error("write", path));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// make_dir creates one folder with the private mode; true when it was created.
std::expected<bool, StoreError> make_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), PRIVATE_FOLDER_MODE) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(file_error("mkdir", dir));
  }
  // The umask may have taken bits the owner needs.
  if (::chmod(dir.c_str(), PRIVATE_FOLDER_MODE) != 0) return std::unexpected(file_error("chmod", dir));
  return true;
}

std::filesystem::path parent_of(const std::filesystem::path& dir) {
  return dir.parent_path().empty() ? std::filesystem::path(".") : dir.parent_path();
}

}  // namespace

StoreError file_error(const char* call, const std::filesystem::path& path) {
  // errno is copied first because building the message may change it.
  const int error = errno;
  if (error == ENOSPC || error == EDQUOT) return StoreError{StoreError::Kind::InsufficientStorage, ""};
  return internal_error(std::string(call) + " " + path.string() + ": " + std::strerror(error));
}

std::expected<void, StoreError> sync_dir(const std::filesystem::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::unexpected(file_error("open", dir));
  if (::fsync(d.fd) != 0) return std::unexpected(file_error("fsync", dir));
  return {};
}

std::expected<void, StoreError> make_dirs_durably(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Missing parents are created first, by recursion toward the root. For an existing folder the
  // recursion is skipped, and make_dir then reports it as not new.
  if (::access(dir.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return std::unexpected(file_error("access", dir));
    if (auto parent = make_dirs_durably(dir.parent_path()); !parent) return parent;
  }
  auto made = make_dir(dir);
  if (!made) return std::unexpected(made.error());
  // New: record this entry in its parent.
  if (*made) return sync_dir(parent_of(dir));
  return {};
}

std::expected<void, StoreError> write_file_durably(const std::filesystem::path& tmp_dir,
                                                   const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes) {
  const std::filesystem::path tmp = tmp_dir / (target.filename().string() + "." + random_hex(8) + ".tmp");
  auto fail = [&](StoreError error) -> std::expected<void, StoreError> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  {
    // O_EXCL together with the random name means an existing file is never reused.
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE)};
    if (f.fd < 0) return std::unexpected(file_error("open", tmp));
    if (::fchmod(f.fd, PRIVATE_FILE_MODE) != 0) return fail(file_error("fchmod", tmp));
    if (auto written = write_all(f.fd, bytes, tmp); !written) return fail(written.error());
    if (::fsync(f.fd) != 0) return fail(file_error("fsync", tmp));
    // A failed close may report a lost write, so it counts as a failure. fd is cleared either way
    // so that Fd does not close it a second time.
    if (::close(f.fd) != 0) {
      f.fd = -1;
      return fail(file_error("close", tmp));
    }
    f.fd = -1;
  }
  if (auto dirs = make_dirs_durably(target.parent_path()); !dirs) return fail(dirs.error());
  // rename replaces any existing target in one step, which needs tmp_dir on the target's file
  // system.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(file_error("rename", target));
  return sync_dir(target.parent_path());
}

std::expected<void, StoreError> keep_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(file_error("stat", path));
  }
  // Symbolic links are skipped, since chmod would change the file they point to.
  if (S_ISLNK(st.st_mode)) return {};
  const mode_t wanted = S_ISDIR(st.st_mode) ? PRIVATE_FOLDER_MODE : PRIVATE_FILE_MODE;
  // The 07777 mask keeps the setuid, setgid and sticky bits in the comparison, so any of them
  // being set also triggers the chmod.
  if ((st.st_mode & 07777) == wanted) return {};
  if (::chmod(path.c_str(), wanted) != 0) return std::unexpected(file_error("chmod", path));
  return {};
}

}  // namespace kelvo::server
