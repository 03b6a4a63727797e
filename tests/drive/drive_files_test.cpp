// The files the drive keeps for itself: the last listing, manifests, pins; and its control requests.
#include <gtest/gtest.h>

#include <filesystem>

#include "drive/control_socket.h"
#include "drive/listing.h"
#include "drive/manifest_cache.h"
#include "drive/pins.h"

namespace kelvo::drive {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, named after the test, which is created empty before the test and
// removed after it.
class DriveFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kelvo-drive-files-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DriveFilesTest, AListingFileReadsBackAsWrittenAndADamagedOneAsNothing) {
  // The entries cover a folder marker with time -1, a size beyond 32 bits and a non-ASCII name.
  const Listing listing{"alice/", {{"a.txt", 5, 100}, {"dir/", 0, -1}, {"dir/ü.bin", 1ull << 40, 1700000000}}};
  ASSERT_TRUE(write_listing_file(dir_ / "listing", listing));
  EXPECT_EQ(read_listing_file(dir_ / "listing"), listing);

  auto bytes = encode_listing(listing);
  // Cutting off the final byte makes the last field, the listed time, fail to decode.
  EXPECT_TRUE(decode_listing(std::span(bytes).first(bytes.size() - 1)).error().starts_with("listed time: "));
  bytes.push_back(0);
  // A decoder rejects trailing bytes instead of ignoring them.
  EXPECT_EQ(decode_listing(bytes).error(), "bytes after the listing");
  // Header bytes other than the expected ones are refused at once.
  EXPECT_EQ(decode_listing(std::vector<std::uint8_t>{'K', 'D', 'L', '2'}).error(), "not a listing file");
  // A count the file cannot hold is refused before anything is reserved.
  EXPECT_EQ(decode_listing(std::vector<std::uint8_t>{'K', 'D', 'L', '1', 0, 0xff, 0xff, 0xff, 0x0f}).error(),
            "listing count exceeds the file");
  // A missing file reads as no listing, not as an error.
  EXPECT_FALSE(read_listing_file(dir_ / "missing"));
}

TEST_F(DriveFilesTest, AManifestIsFoundOnlyWhileTheListingStillDescribesIt) {
  Manifest m;
  m.key = "alice/a.bin";
  m.size = 3;
  m.mtime = 77;
  // A single chunk entry whose last two fields, 0 and 3, account for the manifest's size of 3.
  m.chunks = {{hash_chunk(std::vector<std::uint8_t>{1, 2, 3}), 0, 3}};
  {
    ManifestCache manifests(dir_);
    manifests.keep(m);
  }
  ManifestCache manifests(dir_);  // from the disk, as after a restart
  // A lookup matches on key, size and mtime together, and a mismatch in any of them misses.
  ASSERT_TRUE(manifests.find("alice/a.bin", 3, 77));
  EXPECT_EQ(*manifests.find("alice/a.bin", 3, 77), m);
  EXPECT_FALSE(manifests.find("alice/a.bin", 3, 78));
  EXPECT_FALSE(manifests.find("alice/a.bin", 4, 77));
  EXPECT_FALSE(manifests.find("alice/b.bin", 3, 77));

  auto bytes = encode_manifest_file(m);
  EXPECT_EQ(decode_manifest_file(bytes), m);
  bytes.push_back(0);
  EXPECT_FALSE(decode_manifest_file(bytes));
  // With a size of 4 the 3 bytes of chunks no longer add up, so decoding refuses the file.
  m.size = 4;  // chunks that do not add up
  EXPECT_FALSE(decode_manifest_file(encode_manifest_file(m)));
}

TEST_F(DriveFilesTest, PinsCoverFoldersAndEverythingBelowAndSurviveARestart) {
  {
    Pins pins(dir_ / "data" / "pins");
    // Each set bumps the version, which gives 2 after two sets.
    ASSERT_TRUE(pins.set("Photos", true));
    ASSERT_TRUE(pins.set("doc.txt", true));
    EXPECT_EQ(pins.version(), 2u);
  }
  Pins pins(dir_ / "data" / "pins");
  EXPECT_TRUE(pins.covers("Photos"));
  EXPECT_TRUE(pins.covers("Photos/2024/a.jpg"));
  // Coverage follows whole path components, so a Photos pin does not cover Photos2.
  EXPECT_FALSE(pins.covers("Photos2/a.jpg"));
  EXPECT_TRUE(pins.covers("doc.txt"));
  EXPECT_FALSE(pins.covers("other.txt"));
  ASSERT_TRUE(pins.set("Photos/2024/a.jpg", false));  // covered by its folder: still pinned
  EXPECT_TRUE(pins.covers("Photos/2024/a.jpg"));
  ASSERT_TRUE(pins.set("Photos", false));
  EXPECT_FALSE(pins.covers("Photos/2024/a.jpg"));
  // Only explicit pins are stored; after the unpins only doc.txt is left.
  EXPECT_EQ(pins.paths(), std::vector<std::string>{"doc.txt"});
  // A pins file with the right header but a truncated body is refused.
  EXPECT_FALSE(decode_pins(std::vector<std::uint8_t>{'K', 'D', 'P', '1', 5}));
}

TEST(ControlRequests, AreOneKnownWordALine) {
  EXPECT_EQ(parse_control_request("signal-working-set"), ControlRequest::SignalWorkingSet);
  // A single trailing carriage return is accepted.
  EXPECT_EQ(parse_control_request("reimport-all\r"), ControlRequest::ReimportAll);
  EXPECT_EQ(parse_control_request("status"), ControlRequest::Status);
  EXPECT_EQ(parse_control_request("unmount"), ControlRequest::Unmount);
  // Matching is exact: the empty string, a different case, trailing spaces, extra words and a
  // second carriage return are all refused.
  for (const char* other : {"", "Status", "status ", "unmount now", "signal-working-set\r\r"}) {
    EXPECT_FALSE(parse_control_request(other)) << other;
  }
}

}  // namespace
}  // namespace kelvo::drive
