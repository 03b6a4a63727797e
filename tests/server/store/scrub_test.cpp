#include "server/store/scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/server/store/store_fixture.h"

namespace kelvo::server {
namespace {

using testing::bytes_of;

class ScrubTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ada_ = make_account("ada");
    bob_ = make_account("bob");
    ASSERT_TRUE(upload(ada_, "ada/both", {"shared", "ada's own"}));
    ASSERT_TRUE(upload(bob_, "bob/both", {"shared", "bob's own"}));
    ASSERT_TRUE(upload(bob_, "bob/again", {"bob's own", "bob's own"}));
    put(ada_, "uploaded, never committed");
  }
  static ChunkHash hash_of(const std::string& content) { return hash_chunk(bytes_of(content)); }
  Account ada_, bob_;
};

TEST_F(ScrubTest, AllGoodReportsNothing) {
  auto report = store().scrub();
  ASSERT_TRUE(report.has_value()) << to_string(report.error());
  EXPECT_EQ(report->chunks_checked, 4u);
  EXPECT_EQ(report->bytes_checked, std::string("sharedada's ownbob's ownuploaded, never committed").size());
  EXPECT_TRUE(report->damaged.empty());
}

TEST_F(ScrubTest, DamagedChunksAreMarkedAndListedWithTheObjectsTheyHurt) {
  alter(hash_of("shared"), "SHARED");
  alter(hash_of("bob's own"), "bo");
  lose(hash_of("uploaded, never committed"));

  auto report = store().scrub();
  ASSERT_TRUE(report.has_value()) << to_string(report.error());
  EXPECT_EQ(report->chunks_checked, 4u);
  ASSERT_EQ(report->damaged.size(), 3u);
  EXPECT_TRUE(std::is_sorted(report->damaged.begin(), report->damaged.end(),
                             [](const auto& a, const auto& b) { return a.chunk.hash.bytes < b.chunk.hash.bytes; }));
  auto damage_of = [&](const std::string& content) -> const DamagedChunk& {
    const ChunkHash h = hash_chunk(bytes_of(content));
    for (const DamagedChunk& d : report->damaged)
      if (d.chunk.hash == h) return d;
    ADD_FAILURE() << content << " not reported";
    return report->damaged.front();
  };
  EXPECT_EQ(damage_of("shared").problem, "content does not match its hash");
  EXPECT_EQ(damage_of("shared").objects, (std::vector<AffectedObject>{{"ada", "ada/both"}, {"bob", "bob/both"}}));
  EXPECT_EQ(damage_of("bob's own").problem, "size 2 instead of 9");
  EXPECT_EQ(damage_of("bob's own").objects, (std::vector<AffectedObject>{{"bob", "bob/again"}, {"bob", "bob/both"}}));
  EXPECT_EQ(damage_of("uploaded, never committed").problem,
            kelvo::testing::test_chunks_elsewhere() ? "the object is missing" : "No such file or directory");
  EXPECT_TRUE(damage_of("uploaded, never committed").objects.empty());

  // Marked: the next upload of the content is asked for it, and its good copy heals it.
  const Manifest m = manifest_of("ada/new", {"shared"});
  EXPECT_EQ(store().chunks().missing(ada_, m).value().size(), 1u);
  put(ada_, "shared");
  EXPECT_TRUE(store().chunks().missing(ada_, m).value().empty());
  EXPECT_EQ(store().scrub().value().damaged.size(), 2u);
}

}  // namespace
}  // namespace kelvo::server
