/*
 * Starts, queries and stops the separate drive program over its control socket. spawnDetached
 * forks twice so that the drive runs in its own session, never reaped here, and learns through a
 * pipe either the drive's pid or the errno of a failed exec. askDrive sends one command line and
 * returns the first reply line within a deadline, and driveStatus decodes that line as JSON.
 * startDrive polls the status every 50 ms, spawning the program at most once, until the drive
 * reports mounted, dies or runs out of time. stopDrive asks for an unmount, then waits for the
 * socket to stop accepting.
 */
#include "desktop/kit/drive_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop/kit/drive_socket.h"

extern char** environ;

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
// The pause between status polls in startDrive and between connection checks in stopDrive.
constexpr std::chrono::milliseconds POLL_STEP{50};
constexpr char PROGRAM_NAME[] = "kelvo-drive-fs";

// Descriptor closes what it holds when it goes out of scope.
struct Descriptor {
  // -1 means there is nothing to close.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Polls once for whatever time remains; returns false once the deadline has passed, on timeout and
// on a poll error, so callers give up instead of retrying.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// Spawned is what the launch learnt: the drive's process id, or why it could not run.
struct Spawned {
  pid_t pid = -1;
  int execError = 0;
};

// spawnDetached runs the program in a new session, as a grandchild that this process never waits
// for (so it leaves no zombie behind and outlives us). Between fork and exec only async-signal-safe
// calls are made: everything they need is prepared before.
std::expected<Spawned, QString> spawnDetached(const QString& program, const QStringList& arguments,
                                              const QString& logPath) {
  // storage owns the encoded strings that argv points into, so they stay alive in this frame until
  // exec.
  std::vector<QByteArray> storage{QFile::encodeName(program)};
  for (const QString& argument : arguments) storage.push_back(argument.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& bytes : storage) argv.push_back(bytes.data());
  argv.push_back(nullptr);
  const QByteArray log = QFile::encodeName(logPath);
  // A name without a slash is searched in PATH by execvp, which the bare-name fallback of
  // driveProgram needs; a name with a slash is run as given.
  const bool searchPath = !program.contains(QLatin1Char('/'));

  // The pipe is close-on-exec: a successful exec closes the drive's write end, so the reader sees
  // end of file after the pid alone, while a failed exec writes its errno first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno)));
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(QStringLiteral("fork: ") + QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (middle == 0) {
    ::setsid();
    // The middle child forks the drive, writes its pid to the pipe and exits at once, so this
    // process only ever waits for the middle child.
    const pid_t drive = ::fork();
    if (drive == 0) {
      // stdin becomes /dev/null, and stdout and stderr become the log, opened for appending with
      // mode 0600 and refused if it is a symbolic link; if an open fails, the inherited descriptor
      // stays.
      const int null = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
      if (null >= 0) ::dup2(null, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      // Nothing else of the caller's stays open in the drive: a pipe it holds would keep the
      // caller's reader waiting for an end that never comes.
      if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      // A blocked signal mask survives exec, so the drive starts with no signals blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (searchPath) {
        ::execvp(argv[0], argv.data());
      } else {
        ::execv(argv[0], argv.data());
      }
      // Reached only when exec failed: errno goes to the pipe and 127 becomes the exit status.
      const int code = errno;
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    }
    (void)!::write(report[1], &drive, sizeof drive);
    ::_exit(0);
  }
  ::close(report[1]);
  // Reaping the middle child leaves no zombie; its exit status is not examined.
  int status = 0;
  ::waitpid(middle, &status, 0);
  Spawned spawned;
  Descriptor reading{report[0]};
  std::array<char, sizeof(pid_t) + sizeof(int)> buffer{};
  std::size_t got = 0;
  // Reads until end of file or a full buffer, retrying on EINTR; end of file comes once every
  // write end is closed.
  while (got < buffer.size()) {
    const ssize_t n = ::read(reading.fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The first sizeof(pid_t) bytes are taken as the pid, and a complete following int as an exec
  // errno; a short read leaves the defaults of pid -1 and errno 0.
  if (got >= sizeof(pid_t)) std::memcpy(&spawned.pid, buffer.data(), sizeof(pid_t));
  if (got == buffer.size()) std::memcpy(&spawned.execError, buffer.data() + sizeof(pid_t), sizeof(int));
  // pid -1 also arrives when the middle child's own fork failed, because it writes that return
  // value.
  if (spawned.pid <= 0) return std::unexpected(QStringLiteral("could not start %1").arg(program));
  if (spawned.execError != 0) {
    return std::unexpected(
        QStringLiteral("could not run %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(spawned.execError))));
  }
  return spawned;
}

// Signal 0 only tests whether the process exists; EPERM means it exists but belongs to another
// user.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// Lookup order: KELVO_DRIVE_FS, then the program beside this executable (only once a Qt
// application object exists), then the build-time path, and finally the bare name for a PATH
// search.
QString driveProgram() {
  if (const QString named = qEnvironmentVariable("KELVO_DRIVE_FS"); !named.isEmpty()) return named;
  const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(PROGRAM_NAME);
  if (QCoreApplication::instance() != nullptr && QFileInfo(beside).isExecutable()) return beside;
#ifdef KELVO_BUILD_DRIVE_FS
  if (QFileInfo(QStringLiteral(KELVO_BUILD_DRIVE_FS)).isExecutable()) return QStringLiteral(KELVO_BUILD_DRIVE_FS);
#endif
  return QLatin1String(PROGRAM_NAME);
}

std::optional<QByteArray> askDrive(const QString& socketPath, const char* command, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const auto connected = connectDriveSocket(socketPath);
  // An absent or negative descriptor from connectDriveSocket means there is no drive to ask.
  if (!connected || *connected < 0) return std::nullopt;
  Descriptor socket{*connected};
  const QByteArray line = QByteArray(command) + '\n';
  // One deadline covers both sending and reading, so a slow send shortens the time left for the
  // reply.
  if (!waitFor(socket.fd, POLLOUT, deadline)) return std::nullopt;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send counts as failure.
  if (::send(socket.fd, line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL) != line.size())
    return std::nullopt;
  QByteArray reply;
  char buffer[4096];
  while (!reply.contains('\n')) {
    if (!waitFor(socket.fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    reply.append(buffer, n);
    // A reply that grows past 1 MiB without a newline is abandoned.
    if (reply.size() > (1 << 20)) return std::nullopt;
  }
  // Only the text before the first newline is returned, e.g. "ok" for "ok\n".
  return reply.left(reply.indexOf('\n'));
}

std::optional<DriveStatus> driveStatus(const QString& socketPath) {
  const std::optional<QByteArray> reply = askDrive(socketPath, STATUS);
  if (!reply) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(*reply);
  if (!document.isObject()) return std::nullopt;
  const QJsonObject o = document.object();
  // Missing members decode as false, empty or 0, and counts go through double as JSON numbers do;
  // the raw reply is kept as the last field.
  return DriveStatus{o.value(u"mounted").toBool(),
                     o.value(u"signedIn").toBool(),
                     o.value(u"mountpoint").toString(),
                     static_cast<qint64>(o.value(u"cachedBytes").toDouble()),
                     static_cast<qint64>(o.value(u"pendingUploads").toDouble()),
                     o.value(u"lastFailure").toString(),
                     *reply};
}

std::expected<DriveStatus, QString> startDrive(const QString& program, const QStringList& arguments,
                                               const QString& socketPath, const QString& logPath,
                                               std::chrono::milliseconds timeout) {
  // A drive that is already running is never spawned again: spawning happens only when no status
  // comes back and nothing has been spawned yet, and a running but unmounted drive is simply
  // waited for.
  const Clock::time_point deadline = Clock::now() + timeout;
  std::optional<pid_t> pid;
  while (true) {
    if (std::optional<DriveStatus> status = driveStatus(socketPath)) {
      if (status->mounted) return *status;
    } else if (!pid) {
      auto spawned = spawnDetached(program, arguments, logPath);
      if (!spawned) return std::unexpected(spawned.error());
      pid = spawned->pid;
    }
    // A spawned drive that has exited gets one last status check before the start is reported as
    // failed.
    if (pid && !alive(*pid)) {
      if (std::optional<DriveStatus> status = driveStatus(socketPath); status && status->mounted) return *status;
      return std::unexpected(QStringLiteral("the drive stopped before it was mounted (see %1)").arg(logPath));
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(QStringLiteral("the drive was not mounted within %1 s (see %2)")
                                 .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())
                                 .arg(logPath));
    }
    std::this_thread::sleep_for(POLL_STEP);
  }
}

std::expected<void, QString> stopDrive(const QString& socketPath, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::optional<QByteArray> reply = askDrive(socketPath, UNMOUNT);
  // No reply means no drive answered, which counts as already stopped.
  if (!reply) return {};
  if (*reply != "ok") return std::unexpected(QString::fromUtf8(*reply));
  while (Clock::now() < deadline) {
    const auto connected = connectDriveSocket(socketPath);
    // After "ok", the drive counts as gone once connectDriveSocket yields a negative descriptor; a
    // connection that still succeeds is closed and tried again after POLL_STEP.
    if (connected && *connected < 0) return {};
    if (connected) ::close(*connected);
    std::this_thread::sleep_for(POLL_STEP);
  }
  return std::unexpected(QStringLiteral("the drive is still running after %1 s")
                             .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

}  // namespace kelvo
