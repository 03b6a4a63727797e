#include "desktop/app/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {
namespace {

// A later launch sends one line: "raise", or "options" followed by its drive options.
constexpr char RAISE[] = "raise";
constexpr char OPTIONS[] = "options";
// MAX_REQUEST bounds what the running instance reads from one connection.
constexpr qint64 MAX_REQUEST = 128;
// CONNECT_WAIT_MS bounds the wait for a running instance to take the connection.
constexpr int CONNECT_WAIT_MS = 1000;

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(folder.isEmpty() ? defaultFolder() : std::move(folder)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime + QStringLiteral("/ch.kelvo.drive");
  return QDir::tempPath() + QStringLiteral("/ch.kelvo.drive-") + QString::number(::getuid());
}

QString SingleInstance::socketPath() const { return folder_ + QStringLiteral("/instance.sock"); }

bool SingleInstance::prepareFolder() const {
  const QByteArray path = QFile::encodeName(folder_);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat: a symbolic link planted in the folder's place is refused, never followed.
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) return false;
  return true;
}

QStringList SingleInstance::driveOptions(const QStringList& arguments) {
  static const QStringList known{QStringLiteral("--signal-finder"), QStringLiteral("--reset-finder"),
                                 QStringLiteral("--enable-finder")};
  QStringList options;
  for (const QString& argument : arguments) {
    if (known.contains(argument) && !options.contains(argument)) options.append(argument);
  }
  return options;
}

SingleInstance::Role SingleInstance::claim(const QStringList& arguments) {
  if (!prepareFolder()) {
    qWarning().noquote() << "single instance: the folder" << folder_ << "is not private; running without the check";
    return Role::Alone;
  }
  QLockFile lock(folder_ + QStringLiteral("/instance.lock"));
  lock.setStaleLockTime(10'000);
  if (!lock.tryLock(3000)) return Role::Alone;
  const QStringList options = driveOptions(arguments);
  const QByteArray request =
      options.isEmpty() ? QByteArray(RAISE) : QByteArray(OPTIONS) + ' ' + options.join(u' ').toLatin1();
  if (tellRunning(request + '\n')) return Role::Secondary;
  return listen() ? Role::Primary : Role::Alone;
}

bool SingleInstance::tellRunning(const QByteArray& request) const {
  QLocalSocket socket;
  socket.connectToServer(socketPath(), QIODevice::WriteOnly);
  if (!socket.waitForConnected(CONNECT_WAIT_MS)) return false;
  socket.write(request);
  const bool sent = socket.waitForBytesWritten(CONNECT_WAIT_MS);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(CONNECT_WAIT_MS);
  return sent;
}

bool SingleInstance::listen() {
  // Nobody answered: whatever is left at the path belongs to an instance that is gone.
  QLocalServer::removeServer(socketPath());
  server_ = new QLocalServer(this);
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
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto read = [this, socket] {
      if (!socket->canReadLine() && socket->bytesAvailable() < MAX_REQUEST) return;
      const QByteArray line = socket->readLine(MAX_REQUEST);
      socket->disconnectFromServer();
      handle(line);
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    read();
  }
}

void SingleInstance::handle(const QByteArray& line) {
  if (!line.endsWith('\n')) return;  // cut short or too long: not a request
  const QList<QByteArray> words = line.trimmed().split(' ');
  if (words == QList<QByteArray>{RAISE}) {
    emit raiseRequested();
    return;
  }
  if (words.size() < 2 || words.first() != OPTIONS) return;
  QStringList given;
  for (qsizetype i = 1; i < words.size(); ++i) given.append(QString::fromLatin1(words[i]));
  const QStringList options = driveOptions(given);
  // Only the drive's own options are taken; anything else makes the whole request void.
  if (options.size() == given.size()) emit optionsReceived(options);
}

}  // namespace kelvo
