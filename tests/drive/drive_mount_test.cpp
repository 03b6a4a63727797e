// The drive mounted for real: kelvo-server, `kelvo drive mount`, and plain file system calls on
// ~/KelvoDrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include "core/content/chunk.h"
#include "tests/drive/mounted_drive.h"
#include "tests/support/test_backends.h"
#include "tests/support/test_content.h"
#include "tests/support/udp_relay.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
constexpr std::size_t MiB = 1024 * 1024;

class DriveMountTest : public MountedDrive {};

// A set, so the comparison ignores directory order; only direct children are listed.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST_F(DriveMountTest, ShowsFoldersAndReadsFilesByteExactAtTheChunkBoundaries) {
  // The sizes sit one below, at and one above 4 MiB to cover the chunk boundaries, and 33 MiB
  // spans several chunks.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty.bin", 0},
      {"one.bin", 1},
      {"dir/below.bin", 4 * MiB - 1},
      {"dir/exact.bin", 4 * MiB},
      {"dir/sub/above.bin", 4 * MiB + 1},
      {"big.bin", 33 * MiB},
  };
  std::map<std::string, std::vector<std::uint8_t>> content;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Seeds i+1 give each file different content.
    content[files[i].first] = random_bytes(files[i].second, i + 1);
    put("admin/" + files[i].first, content[files[i].first]);
  }
  // A folder that exists only as a marker object should appear as an empty folder.
  make_folder("admin/only-a-marker");
  mount();

  // The "admin/" prefix is stripped, so the drive's root shows that folder's contents.
  EXPECT_EQ(names_in(drive()), (std::set<std::string>{"big.bin", "dir", "empty.bin", "one.bin", "only-a-marker"}));
  EXPECT_EQ(names_in(drive() / "dir"), (std::set<std::string>{"below.bin", "exact.bin", "sub"}));
  EXPECT_TRUE(names_in(drive() / "only-a-marker").empty());
  // ls -lR walks the whole tree through the mount, and its output must show the large sizes
  // exactly.
  const Finished listing = run_process({"/bin/ls", "-lR", drive().string()});
  EXPECT_THAT(listing.out, HasSubstr(std::to_string(33 * MiB) + " "));
  EXPECT_THAT(listing.out, HasSubstr(std::to_string(4 * MiB + 1) + " "));
  std::cout << listing.out;

  for (const auto& [path, bytes] : content) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::stat((drive() / path).c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), bytes.size());
    // Files appear as 0644, and folders are checked for 0755 below.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    auto read = read_all(drive() / path);
    ASSERT_TRUE(read) << std::strerror(read.error());
    EXPECT_TRUE(*read == bytes);
  }
  // cp out, as a user would.
  const Finished copied =
      run_process({"/bin/cp", (drive() / "dir/sub/above.bin").string(), (dir_ / "out.bin").string()});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(read_file(dir_ / "out.bin") == content["dir/sub/above.bin"]);
  struct stat folder {};
  ASSERT_EQ(::stat((drive() / "dir").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
}

TEST_F(DriveMountTest, RandomReadsFetchOnlyTheChunksTheyTouch) {
  const auto bytes = random_bytes(33 * MiB, 5);
  put("admin/big.bin", bytes);
  mount();
  ASSERT_EQ(status_number("chunksFetched"), 0);
  // Offsets well inside chunks 2, 5 and 7, far from their edges.
  for (std::size_t chunk : {5u, 2u, 7u}) {
    // Starting 1 MiB + 123 bytes into a chunk, a 4096-byte read stays within that one chunk, so
    // each read should fetch exactly one chunk.
    const std::uint64_t offset = chunk * CHUNK_SIZE + MiB + 123;
    auto read = read_at(drive() / "big.bin", offset, 4096);
    ASSERT_TRUE(read) << std::strerror(read.error());
    EXPECT_TRUE(std::equal(read->begin(), read->end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
  EXPECT_EQ(status_number("chunksFetched"), 3);
  // A file that is only partly cached still reports as cloud.
  EXPECT_EQ(state_of(drive() / "big.bin"), "cloud");
}

TEST_F(DriveMountTest, TwoReadersAtOnceBothReadEveryByte) {
  const auto bytes = random_bytes(33 * MiB, 6);
  put("admin/big.bin", bytes);
  mount();
  // Both threads read the whole file at the same time.
  auto reader = [&] { return read_all(drive() / "big.bin"); };
  auto first = std::async(std::launch::async, reader);
  auto second = std::async(std::launch::async, reader);
  for (auto* f : {&first, &second}) {
    auto read = f->get();
    ASSERT_TRUE(read) << std::strerror(read.error());
    EXPECT_TRUE(*read == bytes);
  }
  // Each chunk came over the network once: the readers shared the fetches and the cache.
  EXPECT_EQ(status_number("chunksFetched"), 9);
  // With every chunk held locally the file reports as cached.
  EXPECT_EQ(state_of(drive() / "big.bin"), "cached");
}

TEST_F(DriveMountTest, AnObjectChangedOnTheServerIsSeenAfterASignal) {
  put("admin/notes.txt", random_bytes(100, 1));
  mount();
  ASSERT_EQ(read_all(drive() / "notes.txt").value().size(), 100u);
  const auto newer = random_bytes(5000, 2);
  put("admin/notes.txt", newer);
  put("admin/added.txt", random_bytes(10, 3));
  const long long before = status_number("refreshes");
  // The control request triggers a refresh; the counter rising shows it finished, and eventually
  // polls until it does.
  signal("signal-working-set");
  ASSERT_TRUE(eventually([&] { return status_number("refreshes") > before; }));
  EXPECT_EQ(fs::file_size(drive() / "notes.txt"), 5000u);
  EXPECT_TRUE(read_all(drive() / "notes.txt").value() == newer);
  EXPECT_TRUE(fs::exists(drive() / "added.txt"));
}

TEST_F(DriveMountTest, WithTheServerStoppedCachedFilesReadAndTheRestFailsInBoundedTime) {
  const auto cached = random_bytes(5 * MiB, 1);
  put("admin/cached.bin", cached);
  put("admin/folder/uncached.bin", random_bytes(MiB, 2));
  mount();
  ASSERT_TRUE(read_all(drive() / "cached.bin").value() == cached);
  server_->kill();

  // ElementsAre checks order too, and the set returned by names_in is sorted.
  EXPECT_THAT(names_in(drive()), ElementsAre("cached.bin", "folder"));
  EXPECT_TRUE(read_all(drive() / "cached.bin").value() == cached);
  const auto started = std::chrono::steady_clock::now();
  auto failed = read_all(drive() / "folder/uncached.bin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EIO);
  // The uncached read must give up within 30 seconds instead of hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Once the drive knows the server is gone, a read fails at once.
  ASSERT_TRUE(eventually([&] { return status_number("signedIn") == 0; }, std::chrono::seconds(30)));
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_all(drive() / "folder/uncached.bin"));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(2));

  // A drive started while the server is away shows the last listing and the cached files.
  unmount();
  mount();
  EXPECT_THAT(names_in(drive()), ElementsAre("cached.bin", "folder"));
  EXPECT_TRUE(read_all(drive() / "cached.bin").value() == cached);

  // The drive signs in again by itself when the server is back.
  server_->start();
  signal("reimport-all");  // as the application does when it signs in: no waiting out the backoff
  EXPECT_TRUE(eventually([&] { return status_number("signedIn") == 1; }, std::chrono::seconds(45)));
  EXPECT_EQ(read_all(drive() / "folder/uncached.bin").value().size(), MiB);
}

TEST_F(DriveMountTest, AReadCompletesAcrossATwoSecondBlackhole) {
  const auto bytes = random_bytes(33 * MiB, 7);
  put("admin/big.bin", bytes);
  auto relay = test::UdpRelay::start(server_->address(), {.seed = 3});
  // The drive talks to the server through a relay that can drop traffic on demand.
  mount(relay->address());
  auto reading = std::async(std::launch::async, [&] { return read_all(drive() / "big.bin"); });
  // Waiting for the first chunk makes the blackhole fall in the middle of the read.
  ASSERT_TRUE(eventually([&] { return status_number("chunksFetched") >= 1; }));
  relay->blackhole_for(std::chrono::seconds(2));
  auto read = reading.get();
  ASSERT_TRUE(read) << std::strerror(read.error());
  EXPECT_TRUE(*read == bytes);
}

TEST_F(DriveMountTest, AKilledDrivesMountIsClearedAtTheNextStart) {
  put("admin/a.txt", random_bytes(10, 1));
  mount();
  const QJsonObject s = QJsonDocument::fromJson(status()->json).object();
  // The drive's process id comes from its status JSON.
  const auto pid = static_cast<pid_t>(s.value(u"pid").toInt());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // kill with signal 0 fails once the process is gone.
  ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  struct stat st {};
  EXPECT_NE(::stat(drive().c_str(), &st), 0);
  // The mount point is still there but no longer connected to a running drive.
  EXPECT_EQ(errno, ENOTCONN);

  // What changed meanwhile is there as soon as the mount is back, not the listing the last run saved.
  put("admin/b.txt", random_bytes(10, 2));
  // This start has to clear the stale mount before it can mount again.
  mount();
  EXPECT_THAT(names_in(drive()), ElementsAre("a.txt", "b.txt"));
}

TEST_F(DriveMountTest, PinnedFilesAreFetchedAndReadOffline) {
  const auto photo = random_bytes(6 * MiB, 1);
  put("admin/Photos/2024/a.jpg", photo);
  put("admin/other.bin", random_bytes(MiB, 2));
  mount();
  const Finished pinned = kelvo({"drive", "pin", (drive() / "Photos").string()});
  ASSERT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(state_of(drive() / "Photos/2024/a.jpg"), "pinned");
  EXPECT_EQ(state_of(drive() / "other.bin"), "cloud");
  // The single 6 MiB file under Photos takes 2 chunks (4 MiB + 2 MiB), fetched without any read.
  ASSERT_TRUE(eventually([&] { return status_number("chunksFetched") == 2; }));

  server_->kill();
  EXPECT_TRUE(read_all(drive() / "Photos/2024/a.jpg").value() == photo);
  const Finished states = kelvo({"drive", "status", (drive() / "Photos/2024/a.jpg").string()});
  EXPECT_THAT(states.out, HasSubstr("pinned"));
  // Unpinned, it is a cached file like any other.
  ASSERT_EQ(::setxattr((drive() / "Photos").c_str(), "user.kelvo.pin", "0", 1, 0), 0);
  EXPECT_EQ(state_of(drive() / "Photos/2024/a.jpg"), "cached");
}

TEST_F(DriveMountTest, ANewTokenInTheConnectionFileIsPickedUpWithoutARestart) {
  put("admin/a.txt", random_bytes(10, 1));
  mount();
  // The application rewrites the file after a sign-in; a refused token leaves the drive offline,
  // the next good one brings it back.
  const fs::path file = home() / ".kelvo" / "connection.json";
  // A token the server refuses takes the drive offline without a restart.
  spit(file, "{\"server\":\"" + server_->address() + "\",\"token\":\"not-a-token\"}");
  ASSERT_TRUE(eventually([&] { return status_number("signedIn") == 0; }));
  spit(file, "{\"server\":\"" + server_->address() + "\",\"token\":\"" + token_ + "\"}");
  EXPECT_TRUE(eventually([&] { return status_number("signedIn") == 1; }, std::chrono::seconds(45)));
}

TEST_F(DriveMountTest, AChunkThatDoesNotVerifyIsNeverServed) {
  // Skipped when chunks are not stored as files in the server's data folder.
  if (kelvo::testing::test_chunks_elsewhere()) GTEST_SKIP() << "alters a chunk file in the server's data folder";
  const auto bytes = random_bytes(2 * MiB, 9);
  put("admin/a.bin", bytes);
  mount();
  const fs::path stored = [&] {
    // The 2 MiB file fits in one chunk, so the first chunk file found is its only one.
    for (const auto& f : chunk_files(server_->data_dir())) return f;
    return fs::path();
  }();
  ASSERT_FALSE(stored.empty());
  const auto good = read_file(stored);
  auto bad = good;
  // Flipping one byte changes the content without changing the length.
  bad[100] ^= 0xff;
  write_file(stored, bad);
  auto failed = read_all(drive() / "a.bin");
  ASSERT_FALSE(failed);
  // The chunk fails verification, so the read fails with EIO instead of returning wrong bytes.
  EXPECT_EQ(failed.error(), EIO);
  // Nothing was kept: once the server holds the right bytes, the next read fetches them.
  write_file(stored, good);
  EXPECT_TRUE(read_all(drive() / "a.bin").value() == bytes);
}

TEST_F(DriveMountTest, UnmountEndsTheDriveAndLeavesAnEmptyFolder) {
  put("admin/a.txt", random_bytes(10, 1));
  mount();
  ASSERT_TRUE(fs::exists(drive() / "a.txt"));
  unmount();
  // After the unmount no drive answers the status request.
  EXPECT_FALSE(status());
  EXPECT_TRUE(fs::is_empty(drive()));
  const Finished again = kelvo({"drive", "status"});
  // The status command exits with 1 when no drive is running.
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("not running"));
}

}  // namespace
}  // namespace kelvo::testing
