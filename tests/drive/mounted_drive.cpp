/*
 * Runs each drive test against a real server in a temporary directory, where SetUp starts the
 * server, signs in as its admin and opens the connection that put and make_folder use. The drive
 * is driven only from outside, through the command-line client run in the test's home. It is
 * observed through its control socket, extended attributes and plain file reads. TearDown
 * unmounts, kills a drive process that is still alive, detaches the mount point and removes the
 * directory.
 */
#include "tests/drive/mounted_drive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/net/runtime.h"
#include "desktop/kit/drive_socket.h"
#include "tests/support/test_content.h"

namespace kelvo::testing {

namespace fs = std::filesystem;

void MountedDrive::SetUp() {
  // Short: the control socket's path must fit a socket address (108 bytes).
  static int tests = 0;
  // The process id keeps parallel test processes apart, and the counter keeps the tests of one
  // process apart.
  dir_ = fs::temp_directory_path() / ("kd-" + std::to_string(::getpid()) + "-" + std::to_string(++tests));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(dir_);
  fs::create_directories(home());
  server_ = start_server(dir_);
  token_ = login_token(*server_, server_->admin_email, server_->admin_password);
  reconnect();
}

void MountedDrive::reconnect() {
  // A failed connect fails the test, but ASSERT_TRUE returns only from this method, so the old
  // connection stays in place.
  auto c = net::block_on(KelvoConnection::connect(server_->address(), token_, server_->connect_options()));
  ASSERT_TRUE(c) << c.error().message;
  connection_ = *c;
}

void MountedDrive::TearDown() {
  // On failure the drive's log is printed, since it is gone once the directory is removed below.
  if (HasFailure()) std::cout << "drive.log:\n" << slurp(home() / ".kelvo" / "drive.log");
  if (auto s = status()) {
    unmount();
    const QJsonObject o = QJsonDocument::fromJson(s->json).object();
    // kill with signal 0 only checks that the process still exists, and a drive still alive after
    // the unmount is then killed.
    if (const auto pid = static_cast<pid_t>(o.value(u"pid").toInt()); pid > 0 && ::kill(pid, 0) == 0)
      ::kill(pid, SIGKILL);
  }
  ::umount2(drive().c_str(), MNT_DETACH);
  connection_.reset();
  server_.reset();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void MountedDrive::put(const std::string& key, const std::vector<std::uint8_t>& bytes) {
  const fs::path local = dir_ / "upload.bin";
  write_file(local, bytes);
  auto sent = net::block_on(connection_->put_file(local.string(), key, nullptr));
  ASSERT_TRUE(sent) << sent.error().message;
}

void MountedDrive::make_folder(const std::string& path) {
  auto made = net::block_on(connection_->create_folder(path));
  ASSERT_TRUE(made) << made.error().message;
}

Finished MountedDrive::kelvo(const std::vector<std::string>& args, KelvoCall call) {
  // Each run uses the test's token and home, and the drive program named by
  // KELVO_DRIVE_FS_PROGRAM.
  call.as(token_).set("KELVO_HOME", home().string()).set("KELVO_DRIVE_FS", KELVO_DRIVE_FS_PROGRAM);
  return KelvoRunner(home(), *server_).run(args, call);
}

void MountedDrive::mount(const std::string& server, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"drive", "mount"};
  args.insert(args.end(), extra.begin(), extra.end());
  KelvoCall call;
  if (!server.empty()) {
    call.no_server_option();
    // The server option goes before the subcommand. The default option is turned off so that only
    // this server is passed.
    args.insert(args.begin(), {"--server", server});
  }
  const Finished mounted = kelvo(args, call);
  ASSERT_EQ(mounted.status, 0) << mounted.err;
}

void MountedDrive::unmount() {
  const Finished stopped = kelvo({"drive", "unmount"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

QString MountedDrive::socket() const { return QString::fromStdString((home() / ".kelvo" / "drive.sock").string()); }

std::optional<DriveStatus> MountedDrive::status() const { return driveStatus(socket()); }

long long MountedDrive::status_number(const std::string& name) const {
  const std::optional<DriveStatus> s = status();
  if (!s) return -1;
  const QJsonValue value = QJsonDocument::fromJson(s->json).object().value(QString::fromStdString(name));
  return value.isBool() ? (value.toBool() ? 1 : 0) : static_cast<long long>(value.toDouble());
}

void MountedDrive::signal(const char* command) const { (void)sendDriveCommand(socket(), command); }

bool MountedDrive::eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the deadline is checked, so it runs at least once even with a
  // zero timeout. After that it is polled every 50 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string state_of(const fs::path& path) {
  char value[32];
  // An attribute longer than the 32-byte buffer makes getxattr fail with ERANGE, which comes back
  // as an error string.
  const ssize_t n = ::getxattr(path.c_str(), "user.kelvo.state", value, sizeof value);
  return n < 0 ? std::string("error ") + std::strerror(errno) : std::string(value, static_cast<std::size_t>(n));
}

std::expected<std::vector<std::uint8_t>, int> read_at(const fs::path& path, std::uint64_t offset, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(code);
    }
    // End of file ends the loop early, and the result is then cut to what was read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, int> read_all(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected(error.value());
  // Asking for one byte more than the reported size reads up to end of file, so a file holding
  // more than its size shows as a longer result.
  return read_at(path, 0, static_cast<std::size_t>(size) + 1);
}

}  // namespace kelvo::testing
