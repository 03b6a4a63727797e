/*
 * Validates manifests by walking their chunks in order and turns each of the three failures into
 * text. It builds manifests of in-memory content by cutting the content into CHUNK_SIZE pieces and
 * hashing each piece.
 */
#include "core/content/manifest.h"

#include <algorithm>

namespace kelvo {

std::string to_string(const ManifestError& error) {
  struct Text {
    std::string operator()(const ManifestError::SizeMismatch& e) const {
      return "manifest size " + std::to_string(e.size) + " does not match chunk lengths sum " + std::to_string(e.sum);
    }
    std::string operator()(const ManifestError::NotContiguous& e) const {
      return "chunk at offset " + std::to_string(e.offset) + " is not contiguous (expected offset " +
             std::to_string(e.expected) + ")";
    }
    std::string operator()(const ManifestError::LengthOverflow&) const {
      return "chunk lengths overflow u64 (hostile manifest)";
    }
  };
  // std::visit calls the Text overload that matches the alternative kind currently holds.
  return std::visit(Text{}, error.kind);
}

std::expected<void, ManifestError> validate(const Manifest& manifest) {
  // expected is where the next chunk must start, and after the loop it is the sum of all lengths.
  std::uint64_t expected = 0;
  for (const ChunkRef& chunk : manifest.chunks) {
    // Example: chunks (0,10) and (10,5) pass. A second chunk at offset 12 fails as
    // NotContiguous{12, 10}.
    if (chunk.offset != expected)
      return std::unexpected(ManifestError{ManifestError::NotContiguous{chunk.offset, expected}});
    // Without this check, lengths whose sum wraps past 2^64 could produce a small total that
    // happens to equal size.
    if (__builtin_add_overflow(expected, chunk.len, &expected))
      return std::unexpected(ManifestError{ManifestError::LengthOverflow{}});
  }
  // An empty chunk list sums to 0, so only a size-0 manifest may have no chunks.
  if (expected != manifest.size)
    return std::unexpected(ManifestError{ManifestError::SizeMismatch{manifest.size, expected}});
  return {};
}

std::vector<ChunkRef> chunk_refs_of(std::span<const std::uint8_t> content) {
  std::vector<ChunkRef> chunks;
  // Ceiling division: 9 MiB of content reserves 3 chunks, the last of them 1 MiB.
  chunks.reserve((content.size() + CHUNK_SIZE - 1) / CHUNK_SIZE);
  for (std::size_t offset = 0; offset < content.size(); offset += CHUNK_SIZE) {
    auto piece = content.subspan(offset, std::min(CHUNK_SIZE, content.size() - offset));
    chunks.push_back({hash_chunk(piece), offset, piece.size()});
  }
  return chunks;
}

Manifest manifest_from_bytes(std::string key, std::int64_t mtime, std::span<const std::uint8_t> content) {
  Manifest m;
  m.key = std::move(key);
  m.size = content.size();
  m.mtime = mtime;
  m.chunks = chunk_refs_of(content);
  return m;
}

}  // namespace kelvo
