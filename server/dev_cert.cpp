#include "server/dev_cert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/net/dev_certificate.h"

namespace kelvo::server {
namespace {

// write_private writes `text` to `path` through a new temporary file that has its final mode
// before the first byte is written, then renames it into place.
std::expected<void, std::string> write_with_mode(const std::filesystem::path& path, const std::string& text,
                                                 mode_t mode) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected("writing " + path.string() + ": " + std::strerror(errno));
  bool ok =
      ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  // errno is saved before close can change it. If the writes succeeded and only the rename failed,
  // the rename's errno is reported instead.
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(temp.c_str());
    return std::unexpected("writing " + path.string() + ": " + std::strerror(saved));
  }
  return {};
}

}  // namespace

std::expected<DevCertificate, std::string> make_dev_certificate(const std::filesystem::path& dir,
                                                                const std::vector<std::string>& extra_names) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("creating " + dir.string() + ": " + ec.message());
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  names.insert(names.end(), extra_names.begin(), extra_names.end());
  auto made = net::make_dev_certificates(names);
  if (!made) return std::unexpected(to_string(made.error()));

  DevCertificate files{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  // The key is written first with 0600; a failure stops before the certificate and the authority
  // are touched.
  if (auto r = write_with_mode(files.key, made->key_pem, 0600); !r) return std::unexpected(r.error());
  if (auto r = write_with_mode(files.cert, made->certificate_pem, 0644); !r) return std::unexpected(r.error());
  if (auto r = write_with_mode(files.ca, made->ca_pem, 0644); !r) return std::unexpected(r.error());
  return files;
}

}  // namespace kelvo::server
