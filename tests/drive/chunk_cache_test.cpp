/*
 * Tests a disk-backed chunk cache in which each chunk is stored as a file named by its hash, read
 * back by byte range, and evicted least recently used first once the byte budget is passed, except
 * for pinned chunks. A damaged chunk file is dropped instead of served by the time it is read,
 * leftover temporary files are removed when the cache opens, and a marker written by close_clean
 * is used up by the next open. Each test works in its own folder named after the test, which is
 * cleared before and after it.
 */
#include "drive/chunk_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_content.h"

namespace kelvo::drive {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;

class ChunkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the test, so tests never share cache files.
    dir_ = fs::temp_directory_path() /
           ("kelvo-chunk-cache-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // chunk is `n` bytes of seed `seed` with their hash.
  static std::pair<ChunkHash, std::vector<std::uint8_t>> chunk(std::size_t n, std::uint64_t seed) {
    auto bytes = random_bytes(n, seed);
    // The hash is computed from the bytes themselves, so store accepts them.
    return {hash_chunk(bytes), std::move(bytes)};
  }

  // A missing chunk, a failed read and a read that returns 0 bytes all come back as an empty
  // vector.
  static std::vector<std::uint8_t> read(ChunkCache& cache, const ChunkHash& hash, std::uint64_t offset,
                                        std::size_t size) {
    std::vector<std::uint8_t> out(size);
    auto n = cache.read(hash, offset, out);
    if (!n) return {};
    out.resize(*n);
    return out;
  }

  fs::path dir_;
};

TEST_F(ChunkCacheTest, KeepsVerifiedChunksAndReadsAnyRangeOfThem) {
  auto [hash, bytes] = chunk(1000, 1);
  // A 1 MiB budget, far above the 1000 bytes stored, so nothing is evicted here.
  ChunkCache cache(dir_, 1 << 20);
  EXPECT_FALSE(cache.contains(hash));
  EXPECT_TRUE(read(cache, hash, 0, 10).empty());
  ASSERT_TRUE(cache.store(hash, bytes));
  EXPECT_TRUE(cache.contains(hash));
  EXPECT_EQ(read(cache, hash, 0, 1000), bytes);
  // A 100-byte read from offset 990 of a 1000-byte chunk is cut short to the last 10 bytes.
  EXPECT_EQ(read(cache, hash, 990, 100), std::vector<std::uint8_t>(bytes.begin() + 990, bytes.end()));
  // A read from an offset equal to the chunk's size returns nothing.
  EXPECT_TRUE(read(cache, hash, 1000, 10).empty());
  EXPECT_EQ(cache.cached_bytes(), 1000u);
  EXPECT_TRUE(fs::exists(cache.path_of(hash)));
}

TEST_F(ChunkCacheTest, EvictsTheLeastRecentlyUsedButNeverAPinnedChunk) {
  auto [a, a_bytes] = chunk(400, 1);
  auto [b, b_bytes] = chunk(400, 2);
  auto [c, c_bytes] = chunk(400, 3);
  auto [d, d_bytes] = chunk(400, 4);
  // A 1000-byte budget holds two 400-byte chunks, and a third brings the total to 1200, which
  // forces one eviction.
  ChunkCache cache(dir_, 1000);
  cache.set_pinned({a});
  cache.store(a, a_bytes);
  cache.store(b, b_bytes);
  // Reading b marks it as used after a was stored.
  EXPECT_EQ(read(cache, b, 0, 1), std::vector<std::uint8_t>{b_bytes[0]});
  cache.store(c, c_bytes);  // 1200 bytes: b is older than c, but a is pinned, so b goes
  EXPECT_TRUE(cache.contains(a));
  EXPECT_FALSE(cache.contains(b));
  EXPECT_FALSE(fs::exists(cache.path_of(b)));
  EXPECT_TRUE(cache.contains(c));
  cache.set_pinned({});
  // c, a and d total 1200 bytes; a was stored first and never read, so it is the least recently
  // used and goes, which leaves c and d at 800.
  cache.store(d, d_bytes);  // now a, the least recently used, may go
  EXPECT_FALSE(cache.contains(a));
  EXPECT_TRUE(cache.contains(c));
  EXPECT_TRUE(cache.contains(d));
  EXPECT_EQ(cache.cached_bytes(), 800u);
}

TEST_F(ChunkCacheTest, SurvivesARestartAndDropsWhatADamagedFileHolds) {
  auto [good, good_bytes] = chunk(500, 1);
  auto [bad, bad_bytes] = chunk(500, 2);
  {
    ChunkCache cache(dir_, 1 << 20);
    cache.store(good, good_bytes);
    cache.store(bad, bad_bytes);
  }
  // A second cache object serves only to give the file's path; the stream overwrites the first
  // byte of bad's file and keeps its size.
  std::fstream(ChunkCache(dir_, 1 << 20).path_of(bad), std::ios::in | std::ios::out | std::ios::binary).put('!');
  // A leftover temporary file of the kind an interrupted store would leave.
  std::ofstream(dir_ / ".tmp-1-0-leftover") << "partial";

  ChunkCache cache(dir_, 1 << 20);
  // Both chunks are still counted after the open; the damage is caught only when bad is read
  // below.
  EXPECT_EQ(cache.chunk_count(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / ".tmp-1-0-leftover"));
  EXPECT_EQ(read(cache, good, 0, 500), good_bytes);
  EXPECT_TRUE(read(cache, bad, 0, 500).empty());
  EXPECT_FALSE(cache.contains(bad));
  EXPECT_FALSE(fs::exists(cache.path_of(bad)));
  EXPECT_EQ(cache.cached_bytes(), 500u);
}

TEST_F(ChunkCacheTest, AClosedCleanCacheIsTrustedOnceAtTheNextStart) {
  auto [hash, bytes] = chunk(500, 1);
  {
    ChunkCache cache(dir_, 1 << 20);
    cache.store(hash, bytes);
    cache.close_clean();
  }
  EXPECT_TRUE(fs::exists(dir_ / ".clean"));
  {
    ChunkCache cache(dir_, 1 << 20);
    // The open removes the marker, so the trust applies to a single start.
    EXPECT_FALSE(fs::exists(dir_ / ".clean"));
    EXPECT_EQ(read(cache, hash, 0, 500), bytes);
  }
  // Without a clean close since, the next start checks again.
  std::fstream(ChunkCache(dir_, 1 << 20).path_of(hash), std::ios::in | std::ios::out | std::ios::binary).put('!');
  ChunkCache cache(dir_, 1 << 20);
  // The third open came after a close that was not clean, so the damaged file is not served.
  EXPECT_TRUE(read(cache, hash, 0, 500).empty());
}

}  // namespace
}  // namespace kelvo::drive
