// DriveListener: a stand-in for the drive extension's control socket, for tests. It listens on
// the given path and hands back the command lines that arrived since the last look.
//
//   DriveListener listener(places.controlSocket());
//   domain.signalWorkingSet();
//   QCOMPARE(listener.take(), QStringList{"signal-working-set"});
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

namespace kelvo {

class DriveListener {
 public:
  explicit DriveListener(const QString& path) : path_(QFile::encodeName(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.constData(), static_cast<std::size_t>(path_.size()));
    ::unlink(path_.constData());
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(fd_, 16) == 0;
  }
  DriveListener(const DriveListener&) = delete;
  DriveListener& operator=(const DriveListener&) = delete;
  ~DriveListener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.constData());
  }

  bool listening() const { return listening_; }

  // take accepts every connection waiting and returns the lines they carried, in order. A sender
  // has written and closed by the time its call returns, so everything is there already.
  QStringList take() {
    QStringList lines;
    for (;;) {
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return lines;
      QByteArray bytes;
      char buffer[256];
      for (ssize_t n; (n = ::read(connection, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, n);
      ::close(connection);
      for (const QByteArray& line : bytes.split('\n')) {
        if (!line.isEmpty()) lines.append(QString::fromUtf8(line));
      }
    }
  }

 private:
  QByteArray path_;
  int fd_ = -1;
  bool listening_ = false;
};

}  // namespace kelvo
