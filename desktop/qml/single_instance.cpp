/*
 * Keeps one running instance per user. claim makes sure the folder is private, holds a lock file
 * while it tries to hand a raise request to a running instance over a local socket, and listens on
 * that socket itself when nobody answers. The listening instance emits raiseRequested for each
 * exact request it reads. Whenever the check cannot be made, claim answers Alone so that the
 * launch still goes ahead.
 */
#include "desktop/qml/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {
namespace {

// RAISE is the one request a later launch sends.
constexpr char RAISE[] = "raise\n";
// MAX_REQUEST bounds what the running instance reads from one connection.
constexpr qint64 MAX_REQUEST = 64;
// CONNECT_WAIT_MS bounds the wait for a running instance to take the connection.
constexpr int CONNECT_WAIT_MS = 1000;

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(folder.isEmpty() ? defaultFolder() : std::move(folder)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime + QStringLiteral("/ch.kelvo.drive");
  // Without a runtime directory, the user id in the name keeps each user's folder apart inside the
  // shared temporary directory.
  return QDir::tempPath() + QStringLiteral("/ch.kelvo.drive-") + QString::number(::getuid());
}

QString SingleInstance::socketPath() const { return folder_ + QStringLiteral("/instance.sock"); }

bool SingleInstance::prepareFolder() const {
  const QByteArray path = QFile::encodeName(folder_);
  // An existing folder is accepted here; the checks below decide whether it is usable.
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat: a symbolic link planted in the folder's place is refused, never followed.
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // Access for group or others is removed, for example 0755 becomes 0700; a failed chmod refuses
  // the folder.
  if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) return false;
  return true;
}

SingleInstance::Role SingleInstance::claim() {
  if (!prepareFolder()) {
    qWarning().noquote() << "single instance: the folder" << folder_ << "is not private; running without the check";
    return Role::Alone;
  }
  QLockFile lock(folder_ + QStringLiteral("/instance.lock"));
  // A lock older than ten seconds counts as stale, so an instance that died holding it does not
  // block launches.
  lock.setStaleLockTime(10'000);
  // The lock is released when claim returns, so launches take turns at asking a running instance
  // and starting to listen.
  if (!lock.tryLock(3000)) return Role::Alone;
  if (tellRunning()) return Role::Secondary;
  return listen() ? Role::Primary : Role::Alone;
}

bool SingleInstance::tellRunning() const {
  QLocalSocket socket;
  socket.connectToServer(socketPath(), QIODevice::WriteOnly);
  // No server within the wait means no instance is running.
  if (!socket.waitForConnected(CONNECT_WAIT_MS)) return false;
  socket.write(RAISE);
  const bool sent = socket.waitForBytesWritten(CONNECT_WAIT_MS);
  socket.disconnectFromServer();
  // Waiting for the disconnect gives the request time to be delivered before the socket is
  // destroyed.
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(CONNECT_WAIT_MS);
  return sent;
}

bool SingleInstance::listen() {
  // Nobody answered: whatever is left at the path belongs to an instance that is gone.
  QLocalServer::removeServer(socketPath());
  server_ = new QLocalServer(this);
  // UserAccessOption restricts the socket to the same user.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) {
    qWarning().noquote() << "single instance: cannot listen on" << socketPath() << server_->errorString();
    delete server_;
    server_ = nullptr;
    return false;
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::readRequests);
  return true;
}

void SingleInstance::readRequests() {
  // Every pending connection is taken, since one signal can stand for several.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto read = [this, socket] {
      // The read waits for a full line or MAX_REQUEST bytes, so a request that arrives in pieces
      // is read whole.
      if (!socket->canReadLine() && socket->bytesAvailable() < MAX_REQUEST) return;
      const QByteArray line = socket->readLine(MAX_REQUEST);
      // Each connection carries one request; it is closed after the first line.
      socket->disconnectFromServer();
      // Only an exact match raises the window; anything else is dropped silently.
      if (line == RAISE) emit raiseRequested();
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    // The first call covers data that arrived before readyRead was connected.
    read();
  }
}

}  // namespace kelvo
