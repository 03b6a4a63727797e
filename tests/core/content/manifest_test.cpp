/*
 * Tests building and checking manifests. validate accepts chunks that start at offset zero, follow
 * one another with no gap and have lengths that add up to the manifest size, and it reports the
 * first failure as text. manifest_from_bytes cuts content into CHUNK_SIZE pieces, with a shorter
 * last piece, and hashes each one. It leaves the version at 0 and the content type and expiry
 * unset.
 */
#include "core/content/manifest.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo {
namespace {

// Every chunk gets a default hash, since the validate cases here turn only on offsets, lengths and
// size.
Manifest with_chunks(std::uint64_t size, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  Manifest m;
  m.size = size;
  for (auto [offset, len] : ranges) m.chunks.push_back({ChunkHash{}, offset, len});
  return m;
}

TEST(Validate, Cases) {
  struct Case {
    const char* name;
    Manifest manifest;
    const char* error;  // nullptr: passes
  };
  const std::uint64_t max = UINT64_MAX;
  // In "overflow before size", UINT64_MAX plus 1 wraps to 0, which equals the stated size 0, so
  // only an explicit overflow check can reject it. "exact u64 max" adds max-1 and 1 to exactly
  // UINT64_MAX and must pass.
  const Case cases[] = {
      {"contiguous", with_chunks(15, {{0, 10}, {10, 5}}), nullptr},
      {"empty", with_chunks(0, {}), nullptr},
      {"zero-length chunk", with_chunks(3, {{0, 0}, {0, 3}}), nullptr},
      {"size larger than sum", with_chunks(16, {{0, 10}, {10, 5}}),
       "manifest size 16 does not match chunk lengths sum 15"},
      {"empty with size", with_chunks(1, {}), "manifest size 1 does not match chunk lengths sum 0"},
      {"gap", with_chunks(16, {{0, 10}, {11, 5}}), "chunk at offset 11 is not contiguous (expected offset 10)"},
      {"first not at zero", with_chunks(5, {{5, 5}}), "chunk at offset 5 is not contiguous (expected offset 0)"},
      {"overflow before size", with_chunks(0, {{0, max}, {max, 1}}), "chunk lengths overflow u64 (hostile manifest)"},
      {"exact u64 max", with_chunks(max, {{0, max - 1}, {max - 1, 1}}), nullptr},
  };
  for (const Case& c : cases) {
    auto result = validate(c.manifest);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << to_string(result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(to_string(result.error()), c.error) << c.name;
    }
  }
}

TEST(ManifestFromBytes, CutsAtChunkBoundaries) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> lens;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {CHUNK_SIZE, {CHUNK_SIZE}},
      {CHUNK_SIZE + 1, {CHUNK_SIZE, 1}},
      {2 * CHUNK_SIZE, {CHUNK_SIZE, CHUNK_SIZE}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> content(c.size);
    // The byte values vary with position, so a chunk cut at the wrong offset would hash
    // differently from the expected subspan.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
    const Manifest m = manifest_from_bytes("home/f", 42, content);
    EXPECT_EQ(m.version, 0);
    EXPECT_EQ(m.key, "home/f");
    EXPECT_EQ(m.mtime, 42);
    EXPECT_EQ(m.size, c.size);
    EXPECT_FALSE(m.content_type.has_value());
    EXPECT_FALSE(m.expires_at.has_value());
    ASSERT_EQ(m.chunks.size(), c.lens.size()) << c.size;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.lens.size(); ++i) {
      EXPECT_EQ(m.chunks[i].offset, offset);
      EXPECT_EQ(m.chunks[i].len, c.lens[i]);
      EXPECT_EQ(m.chunks[i].hash, hash_chunk(std::span(content).subspan(offset, c.lens[i])));
      offset += c.lens[i];
    }
    EXPECT_TRUE(validate(m).has_value());
  }
}

}  // namespace
}  // namespace kelvo
