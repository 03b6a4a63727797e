/*
 * Keeps a preallocated file that can be deleted to free room on a full disk. restore and release
 * both hold the mutex, so a restore cannot recreate the file while a release deletes it. in_place
 * judges by size, so a shorter leftover counts as missing and is rebuilt.
 */
#include "server/store/disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "server/store/durable_file.h"
#include "server/store/free_space.h"

namespace kelvo::server {
namespace {

// allocate gives the file `size` bytes of real blocks: posix_fallocate, or zeros written where
// the file system cannot allocate without writing.
bool allocate(int fd, std::uint64_t size) {
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (rc == 0) return true;
  // Only a file system that cannot preallocate falls back to writing zeros; any other failure,
  // ENOSPC among them, gives up at once.
  if (rc != EOPNOTSUPP && rc != EINVAL) return false;
  const std::vector<char> zeros(64 * 1024, 0);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - done));
    const ssize_t n = ::write(fd, zeros.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

bool DiskReserve::in_place() const {
  struct stat st {};
  return ::stat(file_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= size_;
}

bool DiskReserve::restore() {
  if (size_ == 0) return true;
  std::lock_guard lock(mutex_);
  if (in_place()) return true;
  auto free = FreeSpace::available(file_.parent_path());
  // Example: a 64 MiB reserve is made only while at least 128 MiB are free.
  if (!free || *free < 2 * size_) return false;
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return false;
  const bool made = ::fchmod(fd, PRIVATE_FILE_MODE) == 0 && allocate(fd, size_) && ::fsync(fd) == 0;
  ::close(fd);
  // A half-made file is removed so it never passes for the reserve.
  if (!made) ::unlink(file_.c_str());
  return made && sync_dir(file_.parent_path()).has_value();
}

bool DiskReserve::release() {
  if (size_ == 0) return false;
  std::lock_guard lock(mutex_);
  return ::unlink(file_.c_str()) == 0;
}

}  // namespace kelvo::server
