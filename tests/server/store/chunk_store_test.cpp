/*
 * Tests the chunk store: putting content under its hash, reading it back per account, listing what
 * a manifest still needs, and the collectors that remove unused chunks and orphan files. Every
 * test goes through store().chunks() on the store the fixture opens, and moves time by changing
 * now_ instead of sleeping, so graces and ages are plain seconds. A chunk becomes usable by an
 * account only once that account has put it, yet one stored copy serves every uploader of the same
 * bytes. When test_chunks_elsewhere() is true, checks about the chunk folder's files are skipped.
 */
#include "server/store/chunk_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "tests/server/store/store_fixture.h"
#include "tests/support/test_content.h"

namespace kelvo::server {
namespace {

using testing::bytes_of;
using Kind = StoreError::Kind;

// Two accounts, so tests can compare what one account may see or do with what the other may.
class ChunkStoreTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // The base SetUp runs first; the accounts are made afterwards on what it prepared.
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

  EXPECT_EQ(stored_bytes(h), content);
  if (!kelvo::testing::test_chunks_elsewhere()) {
    const std::string hex = h.to_hex();
    // Fan-out path: two folders of two hex characters each, then the full hex name, so a digest
    // beginning "3fa9" is stored at chunks/3f/a9/3fa9….
    EXPECT_EQ(store().chunks().engine().name_of(h),
              (dir_ / "chunks" / hex.substr(0, 2) / hex.substr(2, 2) / hex).string());
    // After a successful put the temporary folder holds nothing left over.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "chunks" / "tmp"));
  }

  EXPECT_TRUE(store().chunks().has(ada_, h).value());
  // An intact file must give the same bytes whether or not the read rehashes it.
  for (auto verify : {ChunkStore::Verify::No, ChunkStore::Verify::Yes}) {
    auto read = store().chunks().read(ada_, h, verify);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(std::string((*read)->bytes().begin(), (*read)->bytes().end()), content);
  }
}

// The put hashes what it received and compares it with the claimed hash before keeping anything; a
// mismatch is a 400 and leaves neither a file nor a record.
TEST_F(ChunkStoreTest, LyingContentIsRefusedAndNeverStored) {
  const ChunkHash claimed = hash_chunk(bytes_of(std::string("what the header says")));
  auto put = store().chunks().put(ada_, claimed, bytes_of(std::string("what the stream carried")));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, Kind::ChunkHashMismatch);
  EXPECT_EQ(code(put.error()), 400);
  EXPECT_EQ(to_string(put.error()), "chunk content does not match its hash " + claimed.to_hex());
  EXPECT_FALSE(stored(claimed));
  EXPECT_FALSE(store().chunks().has(ada_, claimed).value());
}

// CHUNK_SIZE is the limit: one byte over is refused, exactly CHUNK_SIZE is accepted.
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
  // Names c, held, a, c, b, a: "held" is already stored, and the repeats of c and a are reported
  // once at their first place, giving c, a, b.
  Manifest m = manifest_of("ada/f", {"c", "held", "a", "c", "b", "a"});
  auto want = store().chunks().missing(ada_, m);
  ASSERT_TRUE(want.has_value());
  const auto h = [](const char* s) { return hash_chunk(bytes_of(std::string(s))); };
  EXPECT_EQ(*want, (std::vector<ChunkHash>{h("c"), h("a"), h("b")}));
  EXPECT_EQ(std::count(want->begin(), want->end(), held), 0);
}

// The three checks from bob's side: has() is false, missing() asks him for the content, read()
// answers 404.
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
  // Bob's put of the same bytes yields the same hash, so his read with Verify::Yes now succeeds on
  // the existing copy.
  EXPECT_TRUE(store().chunks().read(bob_, h, ChunkStore::Verify::Yes).has_value());
}

TEST_F(ChunkStoreTest, CorruptFileIsReportedNotServed) {
  const ChunkHash h = put(ada_, "original bytes");
  // Same length, so only rehashing with Verify::Yes can notice; the later short file is caught by
  // its size even with Verify::No, and both cases answer 500.
  alter(h, "tampered bytes");  // same length as the original
  auto verified = store().chunks().read(ada_, h, ChunkStore::Verify::Yes);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(code(verified.error()), 500);

  alter(h, "short");
  auto wrong_size = store().chunks().read(ada_, h, ChunkStore::Verify::No);
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_EQ(code(wrong_size.error()), 500);
}

TEST_F(ChunkStoreTest, UncommittedChunkSurvivesUntilGraceThenGoes) {
  // A grace only takes effect after reopen(), which opens the store anew with the changed options.
  options_.chunk_grace_secs = 3600;
  reopen();
  const ChunkHash h = put(ada_, "in flight");
  now_ += 3599;
  // 3599 seconds after arrival is still inside a 3600-second grace, so nothing is collected.
  EXPECT_EQ(store().chunks().collect(3600).value().chunks_removed, 0u);
  EXPECT_TRUE(stored(h));

  // Announcing a manifest that uses it restarts its grace.
  ASSERT_TRUE(store().chunks().missing(ada_, manifest_of("ada/f", {"in flight"})).value().empty());
  // Now 3609 seconds after arrival but only 10 after the renewal, so the chunk stays.
  now_ += 10;
  EXPECT_EQ(store().chunks().collect(3600).value().chunks_removed, 0u);

  // 3610 seconds after the renewal: past the grace, the chunk goes and bytes_freed equals its 9
  // bytes.
  now_ += 3600;
  auto gc = store().chunks().collect(3600);
  ASSERT_TRUE(gc.has_value());
  EXPECT_EQ(gc->chunks_removed, 1u);
  EXPECT_EQ(gc->bytes_freed, std::string("in flight").size());
  EXPECT_FALSE(stored(h));
  EXPECT_FALSE(store().chunks().has(ada_, h).value());
}

TEST_F(ChunkStoreTest, AChunkBeingRemovedIsMissingToCommitsAndWaitedForByPuts) {
  const std::string content = "removed by another server";
  const ChunkHash h = put(ada_, content);
  const Manifest manifest = manifest_of("ada/f", {content});
  // Another server's collector has marked the chunk and is removing its copy.
  metadata_text("UPDATE chunks SET dying_at = " + std::to_string(now_.load()));
  EXPECT_EQ(store().chunks().missing(ada_, manifest).value(), std::vector<ChunkHash>{h});
  auto refused = store().objects().commit(ada_, manifest);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::MissingChunks);

  // The upload asked for it waits until the removal is over, then stores a copy of its own.
  auto again = std::async(std::launch::async, [&] { return store().chunks().put(ada_, h, bytes_of(content)); });
  // Still pending after 300 ms shows the put is waiting on the mark rather than having failed.
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Deleting the marked rows ends the removal, which releases the waiting put.
  metadata_text("DELETE FROM chunks WHERE dying_at IS NOT NULL");
  ASSERT_TRUE(again.get().has_value());
  EXPECT_TRUE(store().objects().commit(ada_, manifest).has_value());
  EXPECT_EQ(stored_bytes(h), content);

  // A removal marked long ago was abandoned by a server that died: an upload takes it over.
  const ChunkHash other = put(bob_, "abandoned");
  // A mark sixteen minutes old counts as abandoned, where the one at now_ above was waited for;
  // only rows whose refs column is 0 are marked.
  metadata_text("UPDATE chunks SET dying_at = " + std::to_string(now_.load() - 16 * 60) + " WHERE refs = 0");
  EXPECT_EQ(store().chunks().missing(bob_, manifest_of("bob/g", {"abandoned"})).value().size(), 1u);
  // The put takes over the stale mark, after which bob's manifest needs nothing.
  ASSERT_TRUE(store().chunks().put(bob_, other, bytes_of("abandoned")).has_value());
  EXPECT_TRUE(store().chunks().missing(bob_, manifest_of("bob/g", {"abandoned"})).value().empty());
}

TEST_F(ChunkStoreTest, SweepRemovesOldOrphanFilesOnly) {
  const ChunkHash recorded = put(ada_, "recorded");
  // An orphan: a whole chunk file whose record was never written (crash in between).
  const std::string content = "orphan";
  const ChunkHash orphan = hash_chunk(bytes_of(content));
  // Writing the file directly creates content with no record, as a crash between file and record
  // would.
  alter(orphan, content);
  const bool folder = !kelvo::testing::test_chunks_elsewhere();
  const auto stray = dir_ / "chunks" / "ab" / "not-a-chunk";
  if (folder) {
    std::filesystem::create_directories(stray.parent_path());
    std::ofstream(stray) << "x";
  }

  // The files were just written, so they are younger than the 3600-second age and all are kept.
  EXPECT_EQ(store().chunks().sweep_orphans(3600).value().chunks_removed, 0u) << "too young";
  now_ = system_clock_seconds() + 2 * 24 * 3600;  // the sweep compares file times with the clock
  // Two days ahead, the orphan is old enough; the recorded chunk and the file not named like a
  // chunk stay.
  auto swept = store().chunks().sweep_orphans(3600);
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(swept->chunks_removed, 1u);
  EXPECT_FALSE(stored(orphan));
  EXPECT_TRUE(stored(recorded));
  if (folder) {
    EXPECT_TRUE(std::filesystem::exists(stray)) << "only files named like chunks are touched";
  }
}

TEST_F(ChunkStoreTest, LeftoverTemporaryFilesAreClearedOnOpen) {
  if (kelvo::testing::test_chunks_elsewhere()) GTEST_SKIP() << "about the chunk folder's temporary files";
  // A leftover in chunks/tmp, which opening the store must clear away.
  const auto leftover = dir_ / "chunks" / "tmp" / "abc.1234.tmp";
  { std::ofstream(leftover) << "half a chunk"; }
  reopen();
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

// Announcing a manifest renews a chunk only within the first grace after it arrived, so repeated
// announcements without a commit cannot keep it forever.
TEST_F(ChunkStoreTest, ReAnnouncingCannotKeepAnUnusedChunkForever) {
  constexpr std::int64_t GRACE = 3600;
  options_.chunk_grace_secs = GRACE;
  reopen();
  const std::int64_t arrived = now_;
  const ChunkHash h = put(ada_, "never committed");
  const Manifest m = manifest_of("ada/f", {"never committed"});
  // A client announces the same manifest every ten minutes and never commits it.
  bool asked_again = false;
  // Every 600 seconds: announce, then collect, stopping once has() is false or three graces have
  // passed.
  for (; now_ <= arrived + 3 * GRACE && store().chunks().has(ada_, h).value(); now_ += 600) {
    auto want = store().chunks().missing(ada_, m);
    ASSERT_TRUE(want.has_value());
    if (want->empty()) {
      // Renewals at arrival+0 through arrival+3600 keep it until at most arrival+7200; from
      // arrival+4200 it is asked for again.
      EXPECT_LE(now_, arrived + GRACE) << "renewed only within its first grace";
    } else {
      asked_again = true;
      EXPECT_GT(now_, arrived + GRACE);
    }
    ASSERT_TRUE(store().chunks().collect(GRACE).has_value());
  }
  EXPECT_TRUE(asked_again);
  EXPECT_FALSE(store().chunks().has(ada_, h).value());
  // The bound allows one 600-second step after the last renewal's grace has run out.
  EXPECT_LE(now_, arrived + 2 * GRACE + 600) << "gone two graces after it arrived";
  EXPECT_FALSE(stored(h));

  // Sending the content again anchors it anew.
  put(ada_, "never committed");
  EXPECT_TRUE(store().chunks().missing(ada_, m).value().empty());
}

TEST_F(ChunkStoreTest, AHeldAnswerLeavesAWholeGraceToCommit) {
  constexpr std::int64_t GRACE = 3600;
  options_.chunk_grace_secs = GRACE;
  reopen();
  put(ada_, "in flight");
  // Renewed at 3599 seconds, it lives until about 7199; the collection at 7198 still keeps it, so
  // the commit succeeds.
  now_ += GRACE - 1;  // the last moment it is still renewed
  ASSERT_TRUE(store().chunks().missing(ada_, manifest_of("ada/f", {"in flight"})).value().empty());
  now_ += GRACE - 1;
  ASSERT_TRUE(store().chunks().collect(GRACE).has_value());
  EXPECT_TRUE(store().objects().commit(ada_, manifest_of("ada/f", {"in flight"})).has_value());
}

TEST_F(ChunkStoreTest, APutNeverTrustsAFileAlreadyThere) {
  const std::string content = "the true bytes.";
  struct Case {
    const char* name;
    std::function<void(const ChunkHash&)> damage;
  };
  // The content is 15 bytes, so the first case damages it without changing its size.
  const Case cases[] = {
      {"other bytes, same length", [&](const ChunkHash& h) { alter(h, "XXXXXXXXXXXXXXX"); }},
      {"cut short", [&](const ChunkHash& h) { alter(h, content.substr(0, 3)); }},
      {"removed", [&](const ChunkHash& h) { lose(h); }},
      {"grown", [&](const ChunkHash& h) { alter(h, content + "tail"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkHash h = put(ada_, content);
    c.damage(h);
    // Bob's put must check the file that is already there and rewrite it whenever it differs,
    // whatever the damage was.
    put(bob_, content);  // another uploader of the same content
    EXPECT_EQ(stored_bytes(h), content);
    if (!kelvo::testing::test_chunks_elsewhere()) {
      EXPECT_TRUE(std::filesystem::is_empty(dir_ / "chunks" / "tmp"));
    }
    EXPECT_TRUE(store().chunks().read(ada_, h, ChunkStore::Verify::Yes).has_value());
  }
}

// A damaged chunk is still reported as held until some read finds the damage; from then on it is
// asked for again, from every account.
TEST_F(ChunkStoreTest, ADamagedChunkIsAskedForAgainUntilAGoodCopyArrives) {
  ASSERT_TRUE(upload(ada_, "ada/f", {"precious", "other"}));
  const ChunkHash h = hash_chunk(bytes_of(std::string("precious")));
  alter(h, "precioUS");
  const Manifest again = manifest_of("ada/g", {"precious", "other"});
  // Same length, so nothing has rehashed the file yet.
  EXPECT_TRUE(store().chunks().missing(ada_, again).value().empty()) << "not known to be damaged yet";

  auto read = store().chunks().read(ada_, h, ChunkStore::Verify::Yes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(code(read.error()), 500);
  EXPECT_EQ(store().chunks().missing(ada_, again).value(), std::vector<ChunkHash>{h}) << "although ada holds it";
  // Bob holds neither chunk, so both are listed.
  EXPECT_EQ(store().chunks().missing(bob_, again).value().size(), 2u);
  auto commit = store().objects().commit(ada_, again);
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().kind, Kind::MissingChunks);

  // A good copy from any account repairs it, and ada's commit then succeeds.
  put(bob_, "precious");  // any account's good copy heals it
  EXPECT_TRUE(store().chunks().missing(ada_, again).value().empty());
  EXPECT_TRUE(store().chunks().read(ada_, h, ChunkStore::Verify::Yes).has_value());
  EXPECT_TRUE(store().objects().commit(ada_, again).has_value());
}

TEST_F(ChunkStoreTest, AWrongSizeFoundByAnyReadMarksTheChunk) {
  struct Case {
    const char* how;
    std::function<bool(const ChunkHash&)> reads;
  };
  const Case cases[] = {
      {"a whole read",
       [&](const ChunkHash& h) { return store().chunks().read(ada_, h, ChunkStore::Verify::No).has_value(); }},
      {"an opening for reading in pieces",
       [&](const ChunkHash& h) { return store().chunks().open(ada_, h).has_value(); }},
  };
  for (const Case& c : cases) {
    // Content differs per case, so each case stores its own chunk; the file is then cut to its
    // first 5 bytes.
    const std::string content = std::string("twelve bytes ") + c.how;
    const ChunkHash h = put(ada_, content);
    alter(h, content.substr(0, 5));
    ASSERT_FALSE(c.reads(h)) << c.how;
    // A size mismatch found by read() with Verify::No or by open() marks the chunk, so a manifest
    // asks for it again.
    EXPECT_EQ(store().chunks().missing(ada_, manifest_of("ada/f", {content})).value(), std::vector<ChunkHash>{h})
        << c.how;
  }
}

TEST_F(ChunkStoreTest, APieceReaderServesTheRecordedBytes) {
  const ChunkHash h = put(ada_, "read me in pieces");
  auto file = store().chunks().open(ada_, h);
  ASSERT_TRUE(file.has_value());
  // "read me in pieces" is 17 bytes; read_at(8, …) into 6 bytes gives bytes 8 to 13, "in pie".
  EXPECT_EQ(file->size(), 17u);
  std::vector<std::uint8_t> piece(6);
  ASSERT_EQ(file->read_at(8, piece).value(), 6u);
  EXPECT_EQ(std::string(piece.begin(), piece.end()), "in pie");
  EXPECT_EQ(store().chunks().open(bob_, h).error().kind, StoreError::Kind::NoSuchChunk);
}

// Loosened modes on a chunk file and its folder are set back to 0600 and 0700 by sweep_orphans.
TEST_F(ChunkStoreTest, TheSweepMakesOlderFilesPrivate) {
  if (kelvo::testing::test_chunks_elsewhere()) GTEST_SKIP() << "about the chunk folder's file modes";
  const ChunkHash h = put(ada_, "made before modes were kept");
  const auto file = chunk_file(h);
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  std::filesystem::permissions(file.parent_path(), std::filesystem::perms(0755));
  ASSERT_TRUE(store().chunks().sweep_orphans(3600).has_value());
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), std::filesystem::perms(0700));
}

}  // namespace
}  // namespace kelvo::server
