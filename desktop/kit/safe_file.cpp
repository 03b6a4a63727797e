#include "desktop/kit/safe_file.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace kelvo {
namespace {

std::unexpected<FileError> failure(const char* operation, const QString& path, int code = errno) {
  return std::unexpected(FileError{QString::fromLatin1(operation), path, code});
}

QString parentOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf(u'/');
  if (slash < 0) return QStringLiteral(".");
  if (slash == 0) return QStringLiteral("/");
  return path.left(slash);
}

// FileDescriptor closes what it holds when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close closes now and returns close()'s result, which can report a late write error.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool writeAll(int fd, const char* data, qsizetype size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

QString toString(const FileError& error) {
  return error.operation + u' ' + error.path + QStringLiteral(": ") + qt_error_string(error.code);
}

std::expected<void, FileError> makeFolders(const QString& path, unsigned mode) {
  if (path.isEmpty()) return failure("mkdir", path, ENOENT);
  // Walk down from the root so each missing component is created in turn.
  for (qsizetype end = path.indexOf(u'/', 1);; end = path.indexOf(u'/', end + 1)) {
    const QString part = end < 0 ? path : path.left(end);
    const QByteArray native = QFile::encodeName(part);
    if (::mkdir(native.constData(), mode) != 0) {
      const int code = errno;
      struct stat st {};
      if (code != EEXIST) return failure("mkdir", part, code);
      if (::stat(native.constData(), &st) != 0) return failure("stat", part);
      if (!S_ISDIR(st.st_mode)) return failure("mkdir", part, ENOTDIR);
    }
    if (end < 0) return {};
  }
}

std::expected<void, FileError> writeFileAtomically(const QString& path, const QByteArray& bytes, unsigned mode) {
  const QString folder = parentOf(path);
  const QString name = path.mid(path.lastIndexOf(u'/') + 1);
  QByteArray temp = QFile::encodeName(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX"));
  const QString tempPath = QFile::decodeName(temp);  // the pattern, for messages before creation

  // mkostemp creates the file with O_EXCL and mode 0600, so the bytes are private from the start.
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return failure("create", tempPath);
  const QString created = QFile::decodeName(temp);
  auto abandon = [&](const char* operation) {
    const int code = errno;
    ::unlink(temp.constData());
    return failure(operation, created, code);
  };

  if (::fchmod(fd.get(), 0600) != 0) return abandon("chmod");
  if (!writeAll(fd.get(), bytes.constData(), bytes.size())) return abandon("write");
  if (::fsync(fd.get()) != 0) return abandon("fsync");
  // A wider mode is given only once the content is complete.
  if (mode != 0600 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return abandon("chmod");
  if (fd.close() != 0) return abandon("close");
  if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
    const int code = errno;
    ::unlink(temp.constData());
    return failure("rename", path, code);
  }

  // Make the rename itself durable. Some file systems cannot sync a folder; the file is in
  // place either way, so this is best effort.
  FileDescriptor dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<void, FileError> appendToPrivateFile(const QString& path, const QByteArray& bytes) {
  const QByteArray native = QFile::encodeName(path);
  FileDescriptor fd(::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure("stat", path);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return failure("open", path, EPERM);
  for (;;) {
    const ssize_t n = ::write(fd.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("write", path);
    // A short append (a full disk) leaves a partial line; the rest is not retried, so that a
    // second write never lands after another writer's line.
    if (n != bytes.size()) return failure("write", path, ENOSPC);
    break;
  }
  if (fd.close() != 0) return failure("close", path);
  return {};
}

std::expected<QByteArray, FileError> readWholeFile(const QString& path, qsizetype maxBytes) {
  FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failure("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure("stat", path);
  if (S_ISDIR(st.st_mode)) return failure("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return failure("read", path, EINVAL);
  if (st.st_size > maxBytes) return failure("read", path, EFBIG);

  QByteArray content;
  content.resize(static_cast<qsizetype>(st.st_size));
  qsizetype filled = 0;
  // The size may change while reading; read until end of file, within the bound.
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > maxBytes) return failure("read", path, EFBIG);
      content.resize(std::min<qsizetype>(content.size() + 4096, maxBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, static_cast<size_t>(content.size() - filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("read", path);
    }
    if (n == 0) break;
    filled += n;
  }
  content.truncate(filled);
  if (content.size() > maxBytes) return failure("read", path, EFBIG);
  return content;
}

}  // namespace kelvo
