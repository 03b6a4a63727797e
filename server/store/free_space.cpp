/*
 * Admits new bytes against a free-space floor. It reads statvfs at most once per READING_LIFETIME
 * and, between readings, deducts the bytes taken from the cached value.
 */
#include "server/store/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace kelvo::server {

std::expected<std::uint64_t, StoreError> FreeSpace::available(const std::filesystem::path& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0)
    return std::unexpected(internal_error("statvfs " + dir.string() + ": " + std::strerror(errno)));
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

std::expected<void, StoreError> FreeSpace::check(std::uint64_t bytes) { return admit(bytes, false); }

std::expected<void, StoreError> FreeSpace::take(std::uint64_t bytes) { return admit(bytes, true); }

std::expected<void, StoreError> FreeSpace::admit(std::uint64_t bytes, bool take) {
  if (min_free_ == 0) return {};
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!read_ || now - read_at_ >= READING_LIFETIME) {
    auto free = available(dir_);
    if (!free) return std::unexpected(free.error());
    free_ = *free;
    read_at_ = now;
    read_ = true;
  }
  // free_ is compared with min_free_ first so the subtraction cannot wrap. Example: with a 1 GiB
  // floor and 1.5 GiB free, taking 400 MiB passes and leaves 1.1 GiB, and 200 MiB more then fails.
  if (free_ < min_free_ || bytes > free_ - min_free_)
    return std::unexpected(StoreError{StoreError::Kind::InsufficientStorage, ""});
  if (take) free_ -= bytes;
  return {};
}

}  // namespace kelvo::server
