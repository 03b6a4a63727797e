// ObjectBody: a stored object's bytes read straight from its chunks, for a response body.
//
// It keeps one chunk open at a time and reads into the HTTP library's own buffer, so a download
// holds no more memory than that buffer and the chunk engine's read window, whatever the
// object's size. Chunks were verified when they arrived; one that is missing or shorter than
// recorded ends the body with an error (the client sees a cut transfer, never wrong bytes past
// what was sent).
//
//   auto open = [&chunks](const ChunkRef& ref) { return chunks.open_content(ref.hash, ref.len); };
//   auto body = std::make_unique<ObjectBody>(open, manifest.chunks, range.first);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/content/manifest.h"
#include "server/store/chunk_file.h"
#include "server/web/web_exchange.h"

namespace kelvo::server::web {

class ObjectBody : public BodyReader {
 public:
  using OpenChunk = std::function<std::expected<ChunkFile, ChunkFileError>(const ChunkRef&)>;

  // The body starts at byte `start` of the object: read's offset 0 is the object's `start`.
  ObjectBody(OpenChunk open_chunk, std::vector<ChunkRef> chunks, std::uint64_t start);
  ObjectBody(const ObjectBody&) = delete;
  ObjectBody& operator=(const ObjectBody&) = delete;

  std::expected<std::size_t, std::string> read(std::uint64_t offset, std::span<char> out) override;

 private:
  // open_chunk makes chunk `index` the open one.
  std::expected<void, std::string> open_chunk(std::size_t index);

  OpenChunk open_;
  std::vector<ChunkRef> chunks_;
  std::uint64_t start_;
  std::size_t open_index_ = SIZE_MAX;
  std::optional<ChunkFile> file_;
};

}  // namespace kelvo::server::web
