// DriveProcess: starting, asking and stopping the drive program, kelvo-drive-fs.
//
// The drive runs on its own, outside the application and the command-line client that start it:
// it keeps serving ~/KelvoDrive when they end. It is found (driveProgram) by KELVO_DRIVE_FS,
// next to the running program, in the build tree, or on the PATH, and asked over its control
// socket (drive_socket.h) for its status and to unmount.
//
//   if (auto started = startDrive(driveProgram(), socket, {}); !started) report(started.error());
//   std::optional<DriveStatus> status = driveStatus(socket);   // nothing when no drive runs
//   if (auto stopped = stopDrive(socket); !stopped) report(stopped.error());
//
// Every function blocks for at most its timeout: call them off the UI thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <optional>

namespace kelvo {

// DriveStatus is the drive's answer to "status".
struct DriveStatus {
  bool mounted = false;
  bool signedIn = false;
  QString mountpoint;
  qint64 cachedBytes = 0;
  qint64 pendingUploads = 0;
  // lastFailure is the last failed upload, "{path}: {reason}", or empty.
  QString lastFailure;
  // json is the answer as the drive sent it.
  QByteArray json;
};

// DRIVE_START_TIMEOUT bounds how long a start waits for the mount to be live, and a stop for the
// drive to be gone.
inline constexpr std::chrono::milliseconds DRIVE_START_TIMEOUT{20'000};

// driveProgram is the path of kelvo-drive-fs as described above ("kelvo-drive-fs" for the PATH).
QString driveProgram();

// askDrive sends `command` on the control socket and returns the reply line without its line
// feed; nothing when no drive listens or it does not answer within `timeout`.
std::optional<QByteArray> askDrive(const QString& socketPath, const char* command,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// driveStatus asks for the status; nothing when no drive answers or the answer is not a status.
std::optional<DriveStatus> driveStatus(const QString& socketPath);

// startDrive starts `program` with `arguments` in a session of its own (standard output and
// error appended to `logPath`), unless a drive answers already, and waits until it reports its
// mount live. The error says what went wrong, in English, for a log or a terminal.
std::expected<DriveStatus, QString> startDrive(const QString& program, const QStringList& arguments,
                                               const QString& socketPath, const QString& logPath,
                                               std::chrono::milliseconds timeout = DRIVE_START_TIMEOUT);

// stopDrive asks the running drive to unmount and waits until it no longer answers; done at once
// when none runs. Fails when the drive refuses ("refused: ...") or is still there at the timeout.
std::expected<void, QString> stopDrive(const QString& socketPath,
                                       std::chrono::milliseconds timeout = DRIVE_START_TIMEOUT);

}  // namespace kelvo
