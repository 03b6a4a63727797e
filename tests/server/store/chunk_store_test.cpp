#include "server/store/chunk_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using testing::bytes_of;
using Kind = StoreError::Kind;

class ChunkStoreTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ada_ = make_account("ada");
    bob_ = make_account("bob");
  }
  Account ada_, bob_;
};

TEST_F(ChunkStoreTest, StoredChunkReadsBackFromItsFanOutFile) {
  const std::string content = "hello chunk";
  const ChunkHash h = hash_chunk(bytes_of(content));
  auto cls = store().chunks().put(ada_, h, bytes_of(content));
  ASSERT_TRUE(cls.has_value()) << to_string(cls.error());
  EXPECT_EQ(*cls, DurabilityClass::Durable);

  const std::string hex = h.to_hex();
  const auto path = store().chunks().path_of(h);
  EXPECT_EQ(path, dir_ / "chunks" / hex.substr(0, 2) / hex.substr(2, 2) / hex);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "chunks" / "tmp"));

  EXPECT_TRUE(store().chunks().has(ada_, h).value());
  for (auto verify : {ChunkStore::Verify::No, ChunkStore::Verify::Yes}) {
    auto read = store().chunks().read(ada_, h, verify);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(std::string((*read)->bytes().begin(), (*read)->bytes().end()), content);
  }
}

TEST_F(ChunkStoreTest, LyingContentIsRefusedAndNeverStored) {
  const ChunkHash claimed = hash_chunk(bytes_of(std::string("what the header says")));
  auto put = store().chunks().put(ada_, claimed, bytes_of(std::string("what the stream carried")));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, Kind::ChunkHashMismatch);
  EXPECT_EQ(code(put.error()), 400);
  EXPECT_EQ(to_string(put.error()), "chunk content does not match its hash " + claimed.to_hex());
  EXPECT_FALSE(std::filesystem::exists(store().chunks().path_of(claimed)));
  EXPECT_FALSE(store().chunks().has(ada_, claimed).value());
}

TEST_F(ChunkStoreTest, ChunkAboveFourMebibytesIsRefused) {
  std::vector<std::uint8_t> big(CHUNK_SIZE + 1, 7);
  auto put = store().chunks().put(ada_, hash_chunk(big), big);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, Kind::ChunkTooLarge);

  big.pop_back();  // exactly 4 MiB is fine
  EXPECT_TRUE(store().chunks().put(ada_, hash_chunk(big), big).has_value());
}

TEST_F(ChunkStoreTest, MissingListsUnheldChunksInManifestOrderOnce) {
  const ChunkHash held = put(ada_, "held");
  Manifest m = manifest_of("ada/f", {"c", "held", "a", "c", "b", "a"});
  auto want = store().chunks().missing(ada_, m);
  ASSERT_TRUE(want.has_value());
  const auto h = [](const char* s) { return hash_chunk(bytes_of(std::string(s))); };
  EXPECT_EQ(*want, (std::vector<ChunkHash>{h("c"), h("a"), h("b")}));
  EXPECT_EQ(std::count(want->begin(), want->end(), held), 0);
}

TEST_F(ChunkStoreTest, AChunkIsOnlyUsableByAnAccountThatUploadedIt) {
  const ChunkHash h = put(ada_, "ada's secret content");
  // Knowing the digest is not enough: bob is asked to send the content and cannot read it.
  EXPECT_FALSE(store().chunks().has(bob_, h).value());
  EXPECT_EQ(store().chunks().missing(bob_, manifest_of("bob/x", {"ada's secret content"})).value(),
            std::vector<ChunkHash>{h});
  auto read = store().chunks().read(bob_, h, ChunkStore::Verify::No);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, Kind::NoSuchChunk);
  EXPECT_EQ(code(read.error()), 404);

  // Once bob uploads the same content himself, one file serves both.
  put(bob_, "ada's secret content");
  EXPECT_TRUE(store().chunks().read(bob_, h, ChunkStore::Verify::Yes).has_value());
}

TEST_F(ChunkStoreTest, CorruptFileIsReportedNotServed) {
  const ChunkHash h = put(ada_, "original bytes");
  {
    std::ofstream f(store().chunks().path_of(h), std::ios::binary | std::ios::trunc);
    f << "tampered bytes";  // same length as the original
  }
  auto verified = store().chunks().read(ada_, h, ChunkStore::Verify::Yes);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(code(verified.error()), 500);

  {
    std::ofstream f(store().chunks().path_of(h), std::ios::binary | std::ios::trunc);
    f << "short";
  }
  auto wrong_size = store().chunks().read(ada_, h, ChunkStore::Verify::No);
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_EQ(code(wrong_size.error()), 500);
}

TEST_F(ChunkStoreTest, UncommittedChunkSurvivesUntilGraceThenGoes) {
  options_.chunk_grace_secs = 3600;
  reopen();
  const ChunkHash h = put(ada_, "in flight");
  now_ += 3599;
  EXPECT_EQ(store().chunks().collect(3600).value().chunks_removed, 0u);
  EXPECT_TRUE(std::filesystem::exists(store().chunks().path_of(h)));

  // Announcing a manifest that uses it restarts its grace.
  ASSERT_TRUE(store().chunks().missing(ada_, manifest_of("ada/f", {"in flight"})).value().empty());
  now_ += 10;
  EXPECT_EQ(store().chunks().collect(3600).value().chunks_removed, 0u);

  now_ += 3600;
  auto gc = store().chunks().collect(3600);
  ASSERT_TRUE(gc.has_value());
  EXPECT_EQ(gc->chunks_removed, 1u);
  EXPECT_EQ(gc->bytes_freed, std::string("in flight").size());
  EXPECT_FALSE(std::filesystem::exists(store().chunks().path_of(h)));
  EXPECT_FALSE(store().chunks().has(ada_, h).value());
}

TEST_F(ChunkStoreTest, SweepRemovesOldOrphanFilesOnly) {
  const ChunkHash recorded = put(ada_, "recorded");
  // An orphan: a whole chunk file whose record was never written (crash in between).
  const std::string content = "orphan";
  const ChunkHash orphan = hash_chunk(bytes_of(content));
  const auto orphan_path = store().chunks().path_of(orphan);
  std::filesystem::create_directories(orphan_path.parent_path());
  { std::ofstream(orphan_path) << content; }
  const auto stray = dir_ / "chunks" / "ab" / "not-a-chunk";
  std::filesystem::create_directories(stray.parent_path());
  { std::ofstream(stray) << "x"; }

  EXPECT_EQ(store().chunks().sweep_orphans(3600).value().chunks_removed, 0u) << "too young";
  now_ = system_clock_seconds() + 2 * 24 * 3600;  // the sweep compares file times with the clock
  auto swept = store().chunks().sweep_orphans(3600);
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(swept->chunks_removed, 1u);
  EXPECT_FALSE(std::filesystem::exists(orphan_path));
  EXPECT_TRUE(std::filesystem::exists(store().chunks().path_of(recorded)));
  EXPECT_TRUE(std::filesystem::exists(stray)) << "only files named like chunks are touched";
}

TEST_F(ChunkStoreTest, LeftoverTemporaryFilesAreClearedOnOpen) {
  const auto leftover = dir_ / "chunks" / "tmp" / "abc.1234.tmp";
  { std::ofstream(leftover) << "half a chunk"; }
  reopen();
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

}  // namespace
}  // namespace kelvo::server
