// The S3 client and chunk engine against a real local S3 server: scripts/with-s3 starts one for
// this suite (ctest runs it through the script) and names it in KELVO_TEST_CHUNKS.
#include "server/store/s3_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "server/store/s3_chunk_reader.h"
#include "server/store/s3_chunks.h"
#include "tests/support/test_backends.h"

namespace kelvo::server {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string location = kelvo::testing::test_chunks_location("client");
    if (location.empty()) GTEST_SKIP() << "needs a local S3 server: run through scripts/with-s3";
    auto where = parse_s3_location(location);
    ASSERT_TRUE(where.has_value()) << to_string(where.error());
    where_ = *where;
    auto engine = S3Chunks::open(where_);
    ASSERT_TRUE(engine.has_value()) << to_string(engine.error());
    engine_ = std::move(*engine);
  }

  S3Client& s3() { return engine_->client(); }
  std::string key(const std::string& name) const { return where_.object_key(name); }

  S3Location where_;
  std::unique_ptr<S3Chunks> engine_;
};

TEST_F(S3ClientTest, ObjectsGoInComeBackWholeOrInRangesAndGo) {
  const std::string content = "0123456789abcdefghij";
  ASSERT_TRUE(s3().put_object(key("obj"), bytes_of(content)).has_value());
  auto info = s3().head_object(key("obj"));
  ASSERT_TRUE(info.has_value() && info->has_value()) << (info ? "" : info.error().text);
  EXPECT_EQ((*info)->size, content.size());
  EXPECT_NEAR(static_cast<double>((*info)->modified_at), static_cast<double>(std::time(nullptr)), 120);
  EXPECT_TRUE(s3().holds_object(key("obj"), bytes_of(content)).value());
  EXPECT_FALSE(s3().holds_object(key("obj"), bytes_of("0123456789ABCDEFGHIJ")).value()) << "same size, other bytes";
  EXPECT_FALSE(s3().holds_object(key("none"), bytes_of(content)).value());

  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::string expected;
  };
  const Case cases[] = {{0, 20, content}, {5, 4, "5678"}, {18, 10, "ij"}, {0, 1, "0"}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.length);
    auto got = s3().get_object(key("obj"), c.offset, out);
    ASSERT_TRUE(got.has_value()) << c.offset << ": " << got.error().text;
    EXPECT_EQ(got->total, content.size());
    EXPECT_EQ(text_of(std::span(out).first(got->bytes)), c.expected) << c.offset;
  }
  std::uint8_t out[4];
  EXPECT_EQ(s3().get_object(key("obj"), 20, out).error().status, 416) << "past the end";

  ASSERT_TRUE(s3().delete_object(key("obj")).has_value());
  EXPECT_FALSE(s3().head_object(key("obj")).value().has_value());
  auto gone = s3().get_object(key("obj"), 0, out);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().not_found()) << gone.error().text;
  EXPECT_TRUE(s3().delete_object(key("obj")).has_value()) << "deleting what is gone is no error";
}

TEST_F(S3ClientTest, AListingPagesThroughItsPrefixOnly) {
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) names.push_back("a/" + std::string(1, static_cast<char>('g' - i)));
  for (const std::string& name : names) ASSERT_TRUE(s3().put_object(key(name), bytes_of(name)).has_value());
  ASSERT_TRUE(s3().put_object(key("ab"), bytes_of("beside the prefix")).has_value());
  ASSERT_TRUE(s3().put_object(key("b/x"), bytes_of("another prefix")).has_value());

  std::vector<std::string> listed;
  std::string token;
  int pages = 0;
  do {
    auto page = s3().list_objects(key("a/"), token, 3);
    ASSERT_TRUE(page.has_value()) << page.error().text;
    EXPECT_LE(page->objects.size(), 3u);
    for (const ListedObject& o : page->objects) {
      listed.push_back(o.key);
      EXPECT_EQ(o.size, 3u);
    }
    token = page->truncated ? page->next_token : "";
    ++pages;
  } while (!token.empty() && pages < 10);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(key(name));
  EXPECT_EQ(listed, expected) << "in key order, all of them, nothing else";
  EXPECT_EQ(pages, 3);
}

TEST_F(S3ClientTest, TheEngineListsChunksAndLeavesOtherObjectsAlone) {
  const std::string content = "a chunk's bytes";
  const ChunkHash h = hash_chunk(bytes_of(content));
  ASSERT_TRUE(engine_->store(h, bytes_of(content)).has_value());
  ASSERT_TRUE(s3().put_object(key("README"), bytes_of("not a chunk")).has_value());
  std::vector<StoredEntry> seen;
  ASSERT_TRUE(engine_
                  ->list([&](const StoredEntry& e) -> std::expected<void, StoreError> {
                    seen.push_back(e);
                    return {};
                  })
                  .has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, engine_->name_of(h));
  EXPECT_EQ(seen[0].hash, h);
  EXPECT_EQ(seen[0].size, content.size());
  EXPECT_EQ(engine_->stat(engine_->name_of(h)).value()->hash, h);
  EXPECT_TRUE(engine_->remove(engine_->name_of(h)).has_value());
  EXPECT_FALSE(engine_->stat(engine_->name_of(h)).value().has_value());
}

TEST_F(S3ClientTest, PiecesAreServedThroughBoundedWindows) {
  std::string content(10000, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  ASSERT_TRUE(s3().put_object(key("pieces"), bytes_of(content)).has_value());
  auto windows = std::make_shared<std::atomic<std::size_t>>(0);
  // The first reader takes the one window; the second reads each piece with a GET of its own.
  S3ChunkReader windowed(s3(), key("pieces"), content.size(), 4096, windows, 1);
  S3ChunkReader unwindowed(s3(), key("pieces"), content.size(), 4096, windows, 1);
  EXPECT_EQ(windows->load(), 1u);
  for (S3ChunkReader* reader : {&windowed, &unwindowed}) {
    std::string back;
    for (std::uint64_t offset = 0; offset < content.size();) {
      std::uint8_t piece[1500];
      auto got = reader->read_at(offset, piece);
      ASSERT_TRUE(got.has_value()) << got.error().text;
      ASSERT_GT(*got, 0u);
      back.append(reinterpret_cast<const char*>(piece), *got);
      offset += *got;
    }
    EXPECT_EQ(back, content);
    std::vector<std::uint8_t> whole(content.size());
    ASSERT_TRUE(reader->read_exact(0, whole).has_value());
    EXPECT_EQ(text_of(whole), content);
  }
  EXPECT_FALSE(windowed.read_at(content.size(), std::span<std::uint8_t>()).has_value()) << "past the end";
}

TEST_F(S3ClientTest, AMissingOrShortObjectIsDamage) {
  const std::string content = "the chunk as recorded";
  const ChunkHash h = hash_chunk(bytes_of(content));
  std::vector<std::uint8_t> out(content.size());
  auto missing = engine_->open(h, content.size());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().damaged);
  EXPECT_EQ(missing.error().text, "the object is missing");
  EXPECT_TRUE(engine_->read(h, out).error().damaged);

  ASSERT_TRUE(engine_->store(h, bytes_of("the chunk")).has_value());
  auto shorter = engine_->open(h, content.size());
  ASSERT_FALSE(shorter.has_value());
  EXPECT_TRUE(shorter.error().damaged);
  EXPECT_EQ(shorter.error().text, "size 9 instead of 21");
  EXPECT_EQ(engine_->read(h, out).error().text, "size 9 instead of 21");

  ASSERT_TRUE(engine_->store(h, bytes_of(content)).has_value());
  ASSERT_TRUE(engine_->read(h, out).has_value());
  EXPECT_EQ(text_of(out), content);
  auto file = engine_->open(h, content.size());
  ASSERT_TRUE(file.has_value()) << file.error().text;
  std::uint8_t piece[5];
  ASSERT_EQ(file->read_at(4, piece).value(), 5u);
  EXPECT_EQ(text_of(piece), "chunk");
}

TEST_F(S3ClientTest, AStoreDoesNotOpenOnABucketItCannotUse) {
  S3Location missing = where_;
  missing.bucket = "kelvo-missing";
  auto engine = S3Chunks::open(missing);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind, StoreError::Kind::Internal);
  const std::string text = to_string(engine.error());
  EXPECT_NE(text.find("s3://kelvo-missing/"), std::string::npos) << text;
  EXPECT_NE(text.find("NoSuchBucket"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::getenv("AWS_SECRET_ACCESS_KEY")), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvo::server
