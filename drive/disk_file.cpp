/*
 * Implements the drive's file helpers with plain POSIX calls. replace_file writes to a uniquely
 * named temporary file in the same folder, flushes it when durable, renames it over the target
 * and, when durable, also flushes the folder. read_file and read_at read whole files and ranges,
 * retrying interrupted calls. is_temporary_name recognises the temporary names by their prefix.
 */
#include "drive/disk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kelvo::drive {
namespace {

constexpr std::string_view TEMP_PREFIX = ".tmp-";

// For example, "create dir/.tmp-4242-0-pins: File exists".
std::string failure(const char* step, const std::filesystem::path& path, int code) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(code);
}

// temporary_path is a name in the folder of `path` that no other writer of this process or of
// another one uses at the same time.
std::filesystem::path temporary_path(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  // The pid separates processes and the counter separates writers in this one: pid 4242, third
  // call, dir/pins gives dir/.tmp-4242-2-pins.
  return path.parent_path() / (std::string(TEMP_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                               "-" + path.filename().string());
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the span is advanced past what was written and the
    // loop retries.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                              ReplaceOptions options) {
  const std::filesystem::path temp = temporary_path(path);
  // O_EXCL fails when the name already exists instead of writing into that file, and O_NOFOLLOW
  // refuses a symbolic link there.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) return std::unexpected(failure("create", temp, errno));
  // errno is saved first because close and unlink may change it.
  auto give_up = [&](const char* step) {
    const int code = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(failure(step, temp, code));
  };
  if (!write_all(fd, bytes)) return give_up("write");
  // Flushing before the rename means a durable replacement never exposes a name whose data is not
  // yet on disk.
  if (options.durable && ::fsync(fd) != 0) return give_up("fsync");
  // close can report a write error that was deferred, so its result is checked.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(failure("close", temp, code));
  }
  // Within one folder, rename replaces the target in one step: a reader sees the old file or the
  // new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(failure("rename", path, code));
  }
  if (options.durable) {
    // Flushing the folder makes the rename itself durable; a failure here is ignored.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Only regular files are read, and the size is checked against limit before any memory is
  // allocated.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  const std::optional<std::size_t> done = read_at(fd, 0, bytes);
  ::close(fd);
  // Also true when read_at failed; a short read means the file shrank after fstat.
  if (done != bytes.size()) return std::nullopt;
  return bytes;
}

std::optional<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the file offset alone, so readers sharing one descriptor do not disturb each
    // other.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Zero means end of file, so fewer bytes than asked are returned.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool is_temporary_name(const std::string& name) { return name.starts_with(TEMP_PREFIX); }

}  // namespace kelvo::drive
