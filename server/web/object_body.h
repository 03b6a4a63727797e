// ObjectBody: a stored object's bytes read straight from its chunk files, for a response body.
//
// It keeps one chunk file open at a time and reads into the HTTP library's own buffer, so a
// download holds no more memory than that buffer, whatever the object's size. Chunk files were
// verified when they arrived; a file that is missing or shorter than its chunk ends the body
// with an error (the client sees a cut transfer, never wrong bytes past what was sent).
//
//   auto body = std::make_unique<ObjectBody>(chunk_store, manifest.chunks, range.first);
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
  using PathOf = std::function<std::filesystem::path(const ChunkHash&)>;

  // The body starts at byte `start` of the object: read's offset 0 is the object's `start`.
  ObjectBody(PathOf path_of, std::vector<ChunkRef> chunks, std::uint64_t start);
  ObjectBody(const ObjectBody&) = delete;
  ObjectBody& operator=(const ObjectBody&) = delete;

  std::expected<std::size_t, std::string> read(std::uint64_t offset, std::span<char> out) override;

 private:
  // open_chunk makes chunk `index` the open one.
  std::expected<void, std::string> open_chunk(std::size_t index);

  PathOf path_of_;
  std::vector<ChunkRef> chunks_;
  std::uint64_t start_;
  std::size_t open_index_ = SIZE_MAX;
  std::optional<ChunkFile> file_;
};

}  // namespace kelvo::server::web
