#include "server/store/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/store/secret.h"

namespace kelvo::server {
namespace {

std::string sys_error(const char* call, const std::filesystem::path& path) {
  return std::string(call) + " " + path.string() + ": " + std::strerror(errno);
}

// Fd closes the descriptor it holds.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes,
                                           const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("write", path));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> sync_dir(const std::filesystem::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::unexpected(sys_error("open", dir));
  if (::fsync(d.fd) != 0) return std::unexpected(sys_error("fsync", dir));
  return {};
}

std::expected<void, std::string> make_dirs_durably(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // New: make sure the parent exists durably too, then record this entry in it.
    return sync_dir(dir.parent_path().empty() ? std::filesystem::path(".") : dir.parent_path());
  }
  if (errno == EEXIST) return {};
  if (errno != ENOENT) return std::unexpected(sys_error("mkdir", dir));
  if (auto parent = make_dirs_durably(dir.parent_path()); !parent) return parent;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(sys_error("mkdir", dir));
  return sync_dir(dir.parent_path());
}

std::expected<void, std::string> write_file_durably(const std::filesystem::path& tmp_dir,
                                                    const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes) {
  const std::filesystem::path tmp = tmp_dir / (target.filename().string() + "." + random_hex(8) + ".tmp");
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (f.fd < 0) return std::unexpected(sys_error("open", tmp));
    if (auto written = write_all(f.fd, bytes, tmp); !written) return fail(written.error());
    if (::fsync(f.fd) != 0) return fail(sys_error("fsync", tmp));
    if (::close(f.fd) != 0) {
      f.fd = -1;
      return fail(sys_error("close", tmp));
    }
    f.fd = -1;
  }
  if (auto dirs = make_dirs_durably(target.parent_path()); !dirs) return fail(dirs.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(sys_error("rename", target));
  return sync_dir(target.parent_path());
}

}  // namespace kelvo::server
