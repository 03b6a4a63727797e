// The store on a real, tiny file system (a tmpfs mounted for each test): uploads stop at the
// free-space watermark, a full disk refuses with a clear error and loses nothing, and sign-ins
// keep working when the disk is full to the last byte.
#include "server/store/free_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/store/disk_reserve.h"
#include "server/store/secret.h"
#include "tests/server/store/store_fixture.h"
#include "tests/support/test_content.h"

namespace kelvo::server {
namespace {

using testing::bytes_of;
using Kind = StoreError::Kind;

constexpr std::uint64_t MiB = 1 << 20;

std::uint64_t free_bytes(const std::filesystem::path& dir) {
  struct statvfs fs {};
  EXPECT_EQ(::statvfs(dir.c_str(), &fs), 0);
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// fill writes zeros to `file` until the file system refuses more; it returns the bytes written.
std::uint64_t fill(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  EXPECT_GE(fd, 0);
  const std::vector<char> zeros(64 * 1024, 0);
  std::uint64_t written = 0;
  for (std::size_t piece = zeros.size(); piece > 0;) {
    const ssize_t n = ::write(fd, zeros.data(), piece);
    if (n > 0) {
      written += static_cast<std::uint64_t>(n);
    } else {
      EXPECT_EQ(errno, ENOSPC);
      piece /= 2;  // down to the last byte that fits
    }
  }
  ::close(fd);
  return written;
}

std::string random_chunk(std::size_t size, std::uint64_t seed) {
  const auto bytes = kelvo::testing::random_bytes(size, seed);
  return {bytes.begin(), bytes.end()};
}

// TinyDiskTest: the store's folder on an 8 MiB tmpfs of its own, with a 2 MiB watermark and a
// 1 MiB reserve.
class TinyDiskTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-tiny-disk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mount_ = pattern;
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
      const std::string why = std::strerror(errno);
      std::filesystem::remove(mount_);
      mount_.clear();
      GTEST_SKIP() << "cannot mount a tmpfs for the test (it needs root): " << why;
    }
    dir_ = mount_ / "data";
    options_.dir = dir_;
    options_.password_cost = PasswordCost::Min;
    options_.clock = [this] { return now_.load(); };
    options_.min_free_bytes = 2 * MiB;
    options_.disk_reserve_bytes = 1 * MiB;
    open_store();
    ada_ = make_account("ada");
  }

  void TearDown() override {
    store_.reset();
    if (mount_.empty()) return;
    ::umount2(mount_.c_str(), MNT_DETACH);
    std::filesystem::remove(mount_);
  }

  std::filesystem::path mount_;
  Account ada_;
};

TEST_F(TinyDiskTest, UploadsStopAtTheWatermark) {
  // Chunks of 256 KiB until one is refused; each admitted one still leaves the watermark free.
  std::vector<std::string> kept;
  std::expected<DurabilityClass, StoreError> refused;
  for (std::uint64_t seed = 1; seed < 64; ++seed) {
    const std::string chunk = random_chunk(256 * 1024, seed);
    refused = store().chunks().put(ada_, hash_chunk(bytes_of(chunk)), bytes_of(chunk));
    if (!refused) break;
    kept.push_back(chunk);
  }
  ASSERT_FALSE(refused.has_value()) << "the disk never reached its watermark";
  EXPECT_GE(kept.size(), 10u);
  EXPECT_EQ(refused.error().kind, Kind::InsufficientStorage);
  EXPECT_EQ(code(refused.error()), 507);
  EXPECT_EQ(reply_text(refused.error()), "insufficient storage: the server's disk is nearly full");
  EXPECT_GE(free_bytes(mount_), 2 * MiB - 256 * 1024) << "the database's own pages aside";

  // Announcing content not stored yet is refused; what is held still commits.
  const std::string fresh = random_chunk(256 * 1024, 99);
  auto announced = store().objects().put_manifest(ada_, manifest_of("ada/new", {fresh}));
  ASSERT_FALSE(announced.has_value());
  EXPECT_EQ(announced.error().kind, Kind::InsufficientStorage);
  EXPECT_EQ(store().objects().check_room(ada_, fresh.size()).error().kind, Kind::InsufficientStorage);
  const Manifest held = manifest_of("ada/held", {kept[0], kept[1]});
  EXPECT_TRUE(store().objects().put_manifest(ada_, held).value().empty());
  EXPECT_TRUE(store().objects().commit(ada_, held).has_value());

  // Deleting makes room again.
  options_.chunk_grace_secs = 0;
  reopen();
  ASSERT_TRUE(store().objects().remove(ada_, "ada/held").has_value());
  now_ += 1;
  ASSERT_GT(store().collect_garbage().value().chunks.chunks_removed, 2u);
  EXPECT_TRUE(store().chunks().put(ada_, hash_chunk(bytes_of(fresh)), bytes_of(fresh)).has_value());
}

TEST_F(TinyDiskTest, AFullDiskRefusesAChunkCleanly) {
  options_.min_free_bytes = 0;  // no watermark: the disk itself says no
  reopen();
  fill(mount_ / "filler");
  const std::string chunk = random_chunk(512 * 1024, 7);
  const ChunkHash h = hash_chunk(bytes_of(chunk));
  auto put = store().chunks().put(ada_, h, bytes_of(chunk));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, Kind::InsufficientStorage);
  EXPECT_EQ(code(put.error()), 507);
  EXPECT_FALSE(stored(h));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "chunks" / "tmp")) << "no half-written file stays";
  EXPECT_FALSE(store().chunks().has(ada_, h).value());
}

TEST_F(TinyDiskTest, SignInWorksOnADiskFullToTheLastByte) {
  const std::string photo = to_hex(sha256(std::string_view("some photo")));
  fill(mount_ / "filler");
  ASSERT_LT(free_bytes(mount_), 4096u);

  // The database itself is full: an ordinary write is refused with the storage error...
  auto write = store().accounts().set_photo(ada_, photo);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, Kind::InsufficientStorage);

  // ...but signing in gives up the reserve and is recorded, durably.
  std::vector<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    auto signed_in = store().accounts().verify_password("ada@example.org", password_of("ada"));
    ASSERT_TRUE(signed_in.has_value());
    auto token = store().accounts().issue_token(*signed_in);
    ASSERT_TRUE(token.has_value()) << i << ": " << to_string(token.error());
    tokens.push_back(token->token);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "reserve"));
  reopen();
  for (const std::string& token : tokens) EXPECT_TRUE(store().accounts().verify_token(token).has_value());

  // The user can free space; once there is room the reserve is made again.
  std::filesystem::remove(mount_ / "filler");
  ASSERT_TRUE(store().collect_garbage().has_value());
  EXPECT_EQ(std::filesystem::file_size(dir_ / "reserve"), 1 * MiB);
}

TEST(DiskReserve, IsMadeOnlyWithRoomToSpareAndReleasedOnce) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-reserve-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  DiskReserve none(dir / "none", 0);
  EXPECT_TRUE(none.restore());
  EXPECT_FALSE(none.release());
  DiskReserve reserve(dir / "reserve", 4096);
  EXPECT_TRUE(reserve.restore());
  EXPECT_EQ(std::filesystem::file_size(dir / "reserve"), 4096u);
  EXPECT_TRUE(reserve.release());
  EXPECT_FALSE(reserve.release()) << "nothing left to give";
  DiskReserve huge(dir / "huge", std::uint64_t{1} << 60);
  EXPECT_FALSE(huge.restore());
  EXPECT_FALSE(std::filesystem::exists(dir / "huge"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::server
