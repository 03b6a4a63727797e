/*
 * Connects to the drive's control socket and writes one command line to it without waiting.
 * connectDriveSocket builds the Unix address, connects non-blocking and checks the peer's user,
 * returning -1 for every "nobody of this user listens" case. sendDriveCommand turns -1 into
 * NoListener, and Socket closes the descriptor on each return.
 */
#include "desktop/kit/drive_socket.h"

#include <QFile>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvo {
namespace {

// Socket closes what it holds when it goes out of scope.
class Socket {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // release hands the descriptor to the caller, so the destructor then closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The errno default is read at the call, before anything here can change it.
std::unexpected<FileError> failure(const char* operation, const QString& path, int code = errno) {
  return std::unexpected(FileError{QString::fromLatin1(operation), path, code});
}

}  // namespace

std::expected<int, FileError> connectDriveSocket(const QString& socketPath) {
  const QByteArray native = QFile::encodeName(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must leave room for the terminating zero that address{} put in sun_path, so a name
  // exactly filling sun_path is refused.
  if (native.isEmpty() || static_cast<std::size_t>(native.size()) >= sizeof(address.sun_path)) {
    return -1;  // no extension could listen there either
  }
  std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));

  Socket socket;
  if (socket.get() < 0) return failure("socket", socketPath);
  // A Unix stream connection is made or refused at once; only a full accept queue says EAGAIN.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EAGAIN) return failure("connect", socketPath);
    return -1;
  }
  ucred peer{};
  socklen_t peerSize = sizeof(peer);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
    return failure("getsockopt", socketPath);
  }
  // A listener of another user counts as none, so no command reaches it.
  if (peer.uid != ::geteuid()) return -1;
  return socket.release();
}

std::expected<Delivery, FileError> sendDriveCommand(const QString& socketPath, const char* command) {
  const auto connected = connectDriveSocket(socketPath);
  if (!connected) return std::unexpected(connected.error());
  if (*connected < 0) return Delivery::NoListener;
  Socket socket(*connected);
  const QByteArray line = QByteArray(command) + '\n';
  ssize_t sent = -1;
  do {
    // MSG_NOSIGNAL makes a hung-up listener fail with EPIPE instead of raising SIGPIPE.
    sent = ::send(socket.get(), line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failure("send", socketPath);
  // A partly sent line is reported as EAGAIN, since the listener did not take it at once.
  if (sent != line.size()) return failure("send", socketPath, EAGAIN);
  return Delivery::Delivered;
}

}  // namespace kelvo
