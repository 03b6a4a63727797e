// Writing into the mounted drive: every file whose close() returned reaches the server, through
// crashes, outages and conflicts; changes of names are made on the server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <set>
#include <thread>

#include "core/content/chunk.h"
#include "core/net/runtime.h"
#include "tests/drive/mounted_drive.h"
#include "tests/support/test_content.h"

// After the project's headers: it defines BLOCK_SIZE, a name the transport uses.
#include <sys/mount.h>

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
constexpr std::size_t MiB = 1024 * 1024;

// Adds checks against the server itself, and a raw open/write/close helper, to the mounted-drive
// fixture.
class DriveWriteTest : public MountedDrive {
 protected:
  // server_bytes is what the server holds under `key`, or nothing.
  std::optional<std::vector<std::uint8_t>> server_bytes(const std::string& key) {
    const fs::path local = dir_ / "fetched.bin";
    // Removing the previous download first keeps a failed fetch from returning bytes left by an
    // earlier call.
    fs::remove(local);
    auto got = net::block_on(connection_->get_file(key, local.string(), nullptr));
    if (!got) return std::nullopt;
    return read_file(local);
  }

  std::vector<std::string> server_keys() {
    auto keys = net::block_on(connection_->list("admin/"));
    // A failed listing reads as no keys, so tests that compare key lists fail instead of stopping.
    return keys ? *keys : std::vector<std::string>{};
  }

  // synced waits until nothing is left to upload.
  bool synced(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // status_number gives -1 while no drive answers, so a drive that is down never counts as
    // synced.
    return eventually([&] { return status_number("pendingUploads") == 0; }, timeout);
  }

  pid_t drive_pid() const {
    return static_cast<pid_t>(QJsonDocument::fromJson(status()->json).object().value(u"pid").toInt());
  }

  // write_through writes `bytes` to `path` with open/write/close and returns the errno of the
  // first failing call, 0 when all succeeded.
  static int write_through(const fs::path& path, const std::vector<std::uint8_t>& bytes, int flags = O_TRUNC) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return errno;
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop resumes from where it stopped.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        // errno is saved first because close could overwrite it.
        const int code = errno;
        ::close(fd);
        return code;
      }
      done += static_cast<std::size_t>(n);
    }
    // The result of close counts too, since an error can be reported at close rather than on a
    // write.
    return ::close(fd) == 0 ? 0 : errno;
  }
};

TEST_F(DriveWriteTest, FilesCopiedInReachTheServerByteExactAtTheChunkBoundaries) {
  mount();
  const std::vector<std::pair<std::string, std::size_t>> files = {{"empty.bin", 0},           {"one.bin", 1},
                                                                  {"below.bin", 4 * MiB - 1}, {"exact.bin", 4 * MiB},
                                                                  {"above.bin", 4 * MiB + 1}, {"big.bin", 33 * MiB}};
  std::map<std::string, std::vector<std::uint8_t>> content;
  for (std::size_t i = 0; i < files.size(); ++i) {
    content[files[i].first] = random_bytes(files[i].second, i + 10);
    write_file(dir_ / files[i].first, content[files[i].first]);
    // Each file is first written locally and then copied in with cp, an ordinary program. The
    // sizes are empty, one byte, one below 4 MiB, exactly 4 MiB, one above 4 MiB, and 33 MiB, each
    // with its own seed.
    const Finished copied =
        run_process({"/bin/cp", (dir_ / files[i].first).string(), (drive() / files[i].first).string()});
    ASSERT_EQ(copied.status, 0) << copied.err;
    // Right after the copy the uploader may not have started, may be busy or may be done, so any
    // of the three states passes.
    EXPECT_THAT(state_of(drive() / files[i].first), ::testing::AnyOf("pending", "uploading", "synced"));
  }
  ASSERT_TRUE(synced());
  for (const auto& [name, bytes] : content) {
    SCOPED_TRACE(name);
    EXPECT_EQ(server_bytes("admin/" + name), bytes);
    EXPECT_TRUE(read_all(drive() / name).value() == bytes);
    EXPECT_EQ(state_of(drive() / name), "synced");
  }
}

TEST_F(DriveWriteTest, AnEditInTheMiddleOfALargeFileSendsOnlyTheChangedChunk) {
  auto bytes = random_bytes(33 * MiB, 1);
  put("admin/big.bin", bytes);
  mount();
  const int fd = ::open((drive() / "big.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<std::uint8_t> patch(100, 0xAB);
  ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), 17 * MiB + 5), 100);
  ASSERT_EQ(::close(fd), 0);
  // The local copy gets the same patch so it can be compared with the server's file.
  std::copy(patch.begin(), patch.end(), bytes.begin() + 17 * MiB + 5);
  ASSERT_TRUE(synced());
  // Only one chunk's worth of bytes may go up, because the rest of the file is already on the
  // server.
  EXPECT_EQ(status_number("bytesUploaded"), static_cast<long long>(CHUNK_SIZE));
  EXPECT_EQ(server_bytes("admin/big.bin"), bytes);
}

// While a new file is written front to back, its whole chunks go up before the close; the upload
// then sends only what the server lacks. A chunk rewritten after it went ahead is sent again.
TEST_F(DriveWriteTest, ANewFileGoesUpWhileItIsWrittenAndARewriteStillWins) {
  mount();
  auto bytes = random_bytes(3 * CHUNK_SIZE + 100, 7);
  const int fd = ::open((drive() / "growing.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // The file is written front to back in 1 MiB pieces, so whole chunks complete while it is still
  // open.
  for (std::size_t at = 0; at < bytes.size(); at += MiB) {
    const std::size_t n = std::min<std::size_t>(MiB, bytes.size() - at);
    ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
  }
  // The expected count is the three whole chunks. The 100-byte tail makes no whole chunk.
  EXPECT_TRUE(eventually([&] { return status_number("bytesSentAhead") == 3 * static_cast<long long>(CHUNK_SIZE); }))
      << status_number("bytesSentAhead");
  const std::vector<std::uint8_t> patch(100, 0xCD);
  // Offset CHUNK_SIZE + 7 lies in the second chunk, one already sent ahead, so that chunk must go
  // up again.
  ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), CHUNK_SIZE + 7), 100);
  std::copy(patch.begin(), patch.end(), bytes.begin() + CHUNK_SIZE + 7);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(synced());
  EXPECT_EQ(server_bytes("admin/growing.bin"), bytes);
  // Three chunks ahead, then the rewritten chunk and the tail.
  EXPECT_EQ(status_number("bytesUploaded"), static_cast<long long>(4 * CHUNK_SIZE + 100));
}

TEST_F(DriveWriteTest, AnEditorsSaveByRenameIsOneVersion) {
  put("admin/doc.txt", random_bytes(1000, 1));
  mount();
  ASSERT_EQ(read_all(drive() / "doc.txt").value().size(), 1000u);
  const auto saved = random_bytes(1500, 2);
  // This is the editor's pattern: the full contents go under a hidden swap name, then a rename
  // replaces the original.
  ASSERT_EQ(write_through(drive() / ".doc.txt.swp", saved), 0);
  ASSERT_EQ(::rename((drive() / ".doc.txt.swp").c_str(), (drive() / "doc.txt").c_str()), 0);
  ASSERT_TRUE(synced());
  EXPECT_EQ(server_bytes("admin/doc.txt"), saved);
  // The swap name never becomes a key of its own.
  EXPECT_EQ(server_keys(), std::vector<std::string>{"admin/doc.txt"});
  EXPECT_TRUE(read_all(drive() / "doc.txt").value() == saved);
}

TEST_F(DriveWriteTest, AFileClosedBeforeTheDriveWasKilledReachesTheServerAfterTheRestart) {
  // With --upload-delay 30, the kill below falls inside the wait after the close.
  mount("", {"--upload-delay", "30"});
  const auto bytes = random_bytes(6 * MiB, 3);
  ASSERT_EQ(write_through(drive() / "precious.bin", bytes), 0);
  // Killed within the quiet period after the close: nothing was committed yet.
  ASSERT_EQ(::kill(drive_pid(), SIGKILL), 0);
  EXPECT_FALSE(server_bytes("admin/precious.bin"));
  // Waits until the control socket stops answering, so the new mount does not meet the killed one.
  ASSERT_TRUE(eventually([&] { return !status(); }));
  mount();
  // The file is shown again right after the restart, before it has reached the server.
  EXPECT_TRUE(fs::exists(drive() / "precious.bin"));
  ASSERT_TRUE(synced());
  EXPECT_EQ(server_bytes("admin/precious.bin"), bytes);
}

TEST_F(DriveWriteTest, AnUploadWaitingForTheServerCompletesByItselfWhenItIsBack) {
  mount();
  server_->kill();
  const auto bytes = random_bytes(2 * MiB, 4);
  ASSERT_EQ(write_through(drive() / "offline.bin", bytes), 0);  // accepted offline
  EXPECT_EQ(state_of(drive() / "offline.bin"), "pending");
  // The drive stays offline ten seconds before the server returns. The drive must notice the
  // return by itself, since the reconnect below renews only the test's own connection, the one
  // server_bytes uses.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  server_->start();
  reconnect();
  ASSERT_TRUE(synced(std::chrono::seconds(60)));
  EXPECT_EQ(server_bytes("admin/offline.bin"), bytes);
}

TEST_F(DriveWriteTest, AnEditOfAFileChangedOnTheServerMeanwhileBecomesAConflictCopy) {
  put("admin/notes.txt", random_bytes(100, 1));
  mount("", {"--upload-delay", "3"});  // time for the other device's edit to land first
  const auto mine = random_bytes(200, 2);
  ASSERT_EQ(write_through(drive() / "notes.txt", mine), 0);
  const auto theirs = random_bytes(300, 3);
  put("admin/notes.txt", theirs);  // another device, before this edit went up
  ASSERT_TRUE(synced());
  // The other device's version keeps the name, and this edit survives only as the conflict copy.
  EXPECT_EQ(server_bytes("admin/notes.txt"), theirs);
  std::vector<std::string> copies;
  for (const auto& key : server_keys()) {
    if (key.starts_with("admin/notes (conflitto ") && key.ends_with(").txt")) copies.push_back(key);
  }
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(server_keys());
  EXPECT_EQ(server_bytes(copies[0]), mine);
  // The drive shows both once it has listed again.
  signal("signal-working-set");
  // substr(6) drops the "admin/" prefix, leaving the path inside the drive.
  EXPECT_TRUE(eventually([&] { return fs::exists(drive() / copies[0].substr(6)); }));
  EXPECT_TRUE(eventually([&] { return read_all(drive() / "notes.txt").value() == theirs; }));
}

TEST_F(DriveWriteTest, AFullOutboxDiskRefusesTheWriterAndCorruptsNothing) {
  const fs::path outbox = home() / ".local/share/kelvo/outbox";
  fs::create_directories(outbox);
  // A 3 MiB tmpfs is mounted over the outbox directory before the drive starts, so that disk fills
  // quickly. Without the privilege to mount, the test is skipped.
  if (::mount("tmpfs", outbox.c_str(), "tmpfs", 0, "size=3m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  mount();
  const auto small = random_bytes(512 * 1024, 5);
  ASSERT_EQ(write_through(drive() / "small.bin", small), 0);
  // 8 MiB cannot fit in 3 MiB, and the refusal must reach the writer as ENOSPC from open, write or
  // close.
  const int refused = write_through(drive() / "large.bin", random_bytes(8 * MiB, 6));
  EXPECT_EQ(refused, ENOSPC);
  // The smaller file, which fit, still reaches the server whole.
  ASSERT_TRUE(eventually([&] { return server_bytes("admin/small.bin") == small; }));
  EXPECT_TRUE(read_all(drive() / "small.bin").value() == small);
  // The refused file goes away with its name; the outbox is whole.
  ::unlink((drive() / "large.bin").c_str());
  ASSERT_TRUE(synced());
  // The drive is unmounted while the tmpfs is still in place, and only then is the tmpfs detached.
  unmount();
  ::umount2(outbox.c_str(), MNT_DETACH);
}

TEST_F(DriveWriteTest, NamesChangeOnTheServerAndRefuseWhatItCannotHold) {
  put("admin/dir/a.txt", random_bytes(10, 1));
  put("admin/b.txt", random_bytes(20, 2));
  mount();
  ASSERT_EQ(::mkdir((drive() / "made").c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((drive() / "made").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::rmdir((drive() / "dir").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  // A folder holding a file is renamed, then a file is moved into it. After the unlink and the
  // rmdir, only moved/b.txt may be left as a key on the server.
  ASSERT_EQ(::rename((drive() / "dir").c_str(), (drive() / "moved").c_str()), 0);
  ASSERT_EQ(::rename((drive() / "b.txt").c_str(), (drive() / "moved/b.txt").c_str()), 0);
  ASSERT_EQ(::unlink((drive() / "moved/a.txt").c_str()), 0);
  ASSERT_EQ(::rmdir((drive() / "made").c_str()), 0);
  // Symbolic and hard links are both refused with EPERM, and the refused symbolic link is written
  // to the drive's log.
  EXPECT_EQ(::symlink("b.txt", (drive() / "link").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::link((drive() / "moved/b.txt").c_str(), (drive() / "hard").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  // A name that is not valid UTF-8 is refused with EINVAL.
  EXPECT_EQ(::mkdir((drive() / "bad\xff").c_str(), 0755), -1);
  EXPECT_EQ(errno, EINVAL);
  std::set<std::string> keys;
  for (const auto& key : server_keys()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"admin/moved/b.txt"}));
  EXPECT_THAT(slurp(home() / ".kelvo/drive.log"), HasSubstr("refused a symbolic link"));

  // Offline a change of names fails at once; content is still accepted.
  server_->kill();
  // signedIn is a boolean in the status, and status_number turns it into 1 or 0.
  ASSERT_TRUE(eventually([&] { return status_number("signedIn") == 0; }, std::chrono::seconds(30)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(::mkdir((drive() / "offline").c_str(), 0755), -1);
  EXPECT_EQ(errno, EIO);
  // The refusal must come within 2 seconds instead of waiting on the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(write_through(drive() / "new.txt", random_bytes(10, 3)), 0);
}

TEST_F(DriveWriteTest, UnmountingWithUploadsPendingKeepsThemForTheNextStart) {
  mount();
  server_->kill();
  const auto bytes = random_bytes(MiB, 7);
  ASSERT_EQ(write_through(drive() / "later.bin", bytes), 0);
  // The unmount happens while the upload cannot proceed. Afterwards the mount point no longer
  // shows the file.
  unmount();
  EXPECT_FALSE(fs::exists(drive() / "later.bin"));
  server_->start();
  reconnect();
  mount();
  // The pending file is back in the new mount and then goes up.
  EXPECT_TRUE(fs::exists(drive() / "later.bin"));
  ASSERT_TRUE(synced());
  EXPECT_EQ(server_bytes("admin/later.bin"), bytes);
}

// A file written while one account was signed in goes to that account only: while another one
// is signed in, it waits (and is not shown), and it goes up once its own account is back.
TEST_F(DriveWriteTest, AFileWrittenForOneAccountNeverReachesAnother) {
  // Creates a second, non-admin account whose token the drive will be switched to.
  ASSERT_TRUE(net::block_on(connection_->admin_create_user("bob", "bob@example.org", "bob password 123", false)));
  // Each call signs in afresh, so it also works after the server restart below.
  auto bob = [&] {
    return net::block_on(
        KelvoConnection::login(server_->address(), "bob@example.org", "bob password 123", server_->connect_options()));
  };
  const std::string bob_token = bob().value()->granted_token().value_or("");
  ASSERT_FALSE(bob_token.empty());
  mount();
  server_->kill();
  const auto bytes = random_bytes(MiB, 8);
  ASSERT_EQ(write_through(drive() / "ada.bin", bytes), 0);  // pending for admin

  const fs::path file = home() / ".kelvo" / "connection.json";
  // Rewriting the drive's connection.json with the second account's token changes the account the
  // drive signs in as once it reconnects.
  spit(file, "{\"server\":\"" + server_->address() + "\",\"token\":\"" + bob_token + "\"}");
  server_->start();
  reconnect();
  // The first account's pending file vanishes from view under the second account, and its entry is
  // not counted as pending.
  ASSERT_TRUE(eventually([&] { return !fs::exists(drive() / "ada.bin"); }, std::chrono::seconds(45)));
  EXPECT_EQ(status_number("pendingUploads"), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // longer than an upload of it takes
  const auto bobs = net::block_on(bob().value()->list("bob/"));
  ASSERT_TRUE(bobs);
  // Neither account may hold the file while the second one is signed in.
  EXPECT_THAT(*bobs, Not(Contains("bob/ada.bin")));
  EXPECT_THAT(server_keys(), Not(Contains("admin/ada.bin")));

  // Restoring the first token lets the waiting file go up under its own account.
  spit(file, "{\"server\":\"" + server_->address() + "\",\"token\":\"" + token_ + "\"}");
  EXPECT_TRUE(eventually([&] { return server_bytes("admin/ada.bin") == bytes; }, std::chrono::seconds(45)));
  EXPECT_TRUE(read_all(drive() / "ada.bin").value() == bytes);
}

}  // namespace
}  // namespace kelvo::testing
