/*
 * Controls the separate drive process from the command line. Mount signs in once to check the
 * session, saves it in the shared connection file and starts the drive with any given flags.
 * Unmount and status talk to the running drive over its socket in the shared folder. Per-file
 * state and pinning use extended attributes on the mounted files, read with getxattr and written
 * with setxattr, so those two commands need no socket.
 */
#include "cli/drive_commands.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/net/runtime.h"
#include "desktop/kit/drive_config.h"
#include "desktop/kit/drive_process.h"
#include "desktop/kit/drive_socket.h"

namespace kelvo::cli {
namespace {

// Reading this attribute on a file outside the mount fails with ENODATA or ENOTSUP, which state_of
// reports as "not in the drive".
constexpr char STATE_ATTRIBUTE[] = "user.kelvo.state";
constexpr char PIN_ATTRIBUTE[] = "user.kelvo.pin";

QString socket_path() { return DriveConfig::sharedPath(QString::fromLatin1(DRIVE_SOCKET_NAME)); }

std::string file_error(const std::string& path) { return path + ": " + std::strerror(errno); }

// state_of reads a drive file's state; a file outside the drive has none.
std::string state_of(const std::string& path) {
  // The buffer holds 64 bytes; a longer value makes getxattr fail with ERANGE, which ends in the
  // generic file error.
  char value[64];
  const ssize_t n = ::getxattr(path.c_str(), STATE_ATTRIBUTE, value, sizeof value);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) die(path + ": not in the drive");
    die(file_error(path));
  }
  // The attribute value is not NUL-terminated, so the length n returned by getxattr bounds the
  // string.
  return std::string(value, static_cast<std::size_t>(n));
}

}  // namespace

void MountDrive::define(CLI::App& command) {
  command.add_option("folder", folder, "where to mount (default ~/KelvoDrive)");
  command.add_option("--cache-size", cache_size, "the most the chunk cache keeps, e.g. 5G (default 5G)");
  command.add_option("--upload-delay", upload_delay, "seconds a closed file waits before its upload (default 0.5)");
}

void MountDrive::execute(const Cli& cli) const {
  // Sign in first: a session the server refuses is reported here, not left to the drive. A server
  // out of reach is no reason not to mount: the drive shows what it saw last and signs in later.
  const std::string token = cli.token();
  // A 3-second handshake keeps the check short when the server is out of reach, since that case
  // only leads to an offline start.
  ConnectOptions quick;
  quick.transport.handshake_timeout = std::chrono::seconds(3);
  auto signed_in = net::block_on(KelvoConnection::connect(cli.server, token, quick));
  // Only a Server-kind error stops the mount; any other kind of error falls through to the offline
  // warning on the next line.
  if (!signed_in && signed_in.error().kind == KelvoError::Kind::Server) die(signed_in.error().message);
  if (!signed_in) std::fprintf(stderr, "kelvo: %s: the drive starts offline\n", signed_in.error().message.c_str());
  signed_in = std::unexpected(KelvoError::other("closed"));  // let the connection go
  // The token saved here is the one just used, from KELVO_TOKEN or the keyring, so the drive signs
  // in with the same session.
  const DriveConfig config{QString::fromStdString(cli.server), QString::fromStdString(token)};
  if (auto saved = config.save(); !saved)
    die("cannot write the connection file: " + toString(saved.error()).toStdString());
  QStringList arguments;
  // An empty string means the option was not given, and then no flag is passed to the drive for
  // it.
  if (!folder.empty()) arguments << QStringLiteral("--mountpoint") << QString::fromStdString(folder);
  if (!cache_size.empty()) arguments << QStringLiteral("--cache-size") << QString::fromStdString(cache_size);
  if (!upload_delay.empty()) arguments << QStringLiteral("--upload-delay") << QString::fromStdString(upload_delay);
  auto started =
      startDrive(driveProgram(), arguments, socket_path(), DriveConfig::sharedPath(QStringLiteral("drive.log")));
  if (!started) die(started.error().toStdString());
  if (cli.json_output) {
    // The drive's JSON text is parsed without exceptions, so text that is not JSON does not throw
    // here.
    cli.print(json::parse(started->json.toStdString(), nullptr, false));
  } else {
    std::printf("mounted at %s\n", started->mountpoint.toLocal8Bit().constData());
  }
}

void UnmountDrive::execute(const Cli&) const {
  // Unmounting needs no sign-in, so the Cli is not used.
  if (auto stopped = stopDrive(socket_path()); !stopped) die("unmount: " + stopped.error().toStdString());
}

void ShowDriveStatus::define(CLI::App& command) { command.add_option("paths", paths, "files or folders of the drive"); }

void ShowDriveStatus::execute(const Cli& cli) const {
  if (paths.empty()) {
    // With no paths, the status comes from the drive over its socket; an empty optional means no
    // drive answered there.
    const std::optional<DriveStatus> status = driveStatus(socket_path());
    if (!status) die("the drive is not running (kelvo drive mount)");
    if (cli.json_output) {
      cli.print(json::parse(status->json.toStdString(), nullptr, false));
    } else {
      std::printf("%s at %s, %s, %lld bytes cached, %lld uploads pending\n",
                  status->mounted ? "mounted" : "not mounted", status->mountpoint.toLocal8Bit().constData(),
                  status->signedIn ? "signed in" : "offline", static_cast<long long>(status->cachedBytes),
                  static_cast<long long>(status->pendingUploads));
    }
    return;
  }
  // Under --json, states collect into one object keyed by path and print once at the end; a path
  // given twice keeps one entry.
  json states = json::object();
  for (const std::string& path : paths) {
    // state_of dies on the first path it cannot read, so the paths after it are not reported.
    const std::string state = state_of(path);
    if (cli.json_output) {
      states[path] = state;
    } else {
      std::printf("%s\t%s\n", state.c_str(), path.c_str());
    }
  }
  if (cli.json_output) cli.print(states);
}

void PinPaths::define(CLI::App& command) {
  command.add_option("paths", paths, "files or folders of the drive")->required();
  command.add_flag("--off", off, "let them go: fetched again when read");
}

void PinPaths::execute(const Cli&) const {
  // The pin attribute is written as one byte: "1" to pin and "0" to let go.
  const char* value = off ? "0" : "1";
  for (const std::string& path : paths) {
    if (::setxattr(path.c_str(), PIN_ATTRIBUTE, value, 1, 0) != 0) {
      // Writing treats only ENOTSUP as outside the drive; any other errno is printed with
      // strerror.
      if (errno == ENOTSUP) die(path + ": not in the drive");
      die(file_error(path));
    }
  }
}

}  // namespace kelvo::cli
