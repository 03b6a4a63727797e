// ChunkEngine: where chunk contents live — a folder of files (FolderChunks) or an S3-compatible
// bucket (S3Chunks). The bookkeeping of chunks (sizes, references, owners, grace, damage) stays
// in the metadata database, in ChunkStore; an engine only keeps bytes under a chunk's name.
//
// Each stored chunk has a name in its engine (a path, an object key); an engine may also hold
// leftovers of its own (a temporary file of an interrupted write) that its listing reports
// without a hash so that the sweep removes them. Callers have verified the content against its
// hash before storing it; an engine's store returns only once the bytes are durably there and
// it has checked that they arrived intact. All calls may block on disk or network: callers run
// them off the network thread. All may be called from several threads at once.
//
//   STORE_TRY(engine.store(hash, content));
//   auto file = engine.open(hash, size);               // a ChunkFile, read in pieces
//   auto gone = engine.remove(engine.name_of(hash));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/content/chunk.h"
#include "server/store/chunk_file.h"
#include "server/store/store_error.h"

namespace kelvo::server {

// StoredEntry is one thing an engine holds: a chunk's copy, or a leftover of its own.
struct StoredEntry {
  std::string name;               // the engine's name for it (path or object key)
  std::optional<ChunkHash> hash;  // the chunk it holds; none for a leftover
  std::uint64_t size = 0;
  std::int64_t modified_at = 0;  // seconds since 1970, when it was last written
};

// chunk_named is the chunk a name of 64 lowercase hexadecimal digits stands for, as engines
// name their copies; nothing for any other name.
std::optional<ChunkHash> chunk_named(std::string_view name);

class ChunkEngine {
 public:
  using Visit = std::function<std::expected<void, StoreError>(const StoredEntry&)>;

  virtual ~ChunkEngine() = default;

  // describe names the engine for logs and errors ("dir:/var/lib/kelvo/chunks",
  // "s3://bucket/prefix"); never a credential.
  virtual std::string describe() const = 0;

  // store makes the engine hold exactly `content` as the chunk `hash`, replacing what may be
  // there. Errors: InsufficientStorage when the engine has no room (the folder's watermark or a
  // full disk), Internal otherwise.
  [[nodiscard]] virtual std::expected<void, StoreError> store(const ChunkHash& hash,
                                                              std::span<const std::uint8_t> content) = 0;

  // read fills `out` with the whole chunk, which must be out.size() bytes long.
  [[nodiscard]] virtual std::expected<void, ChunkFileError> read(const ChunkHash& hash,
                                                                 std::span<std::uint8_t> out) = 0;

  // open makes the chunk, which must be `size` bytes long, ready to be read in pieces.
  [[nodiscard]] virtual std::expected<ChunkFile, ChunkFileError> open(const ChunkHash& hash, std::uint64_t size) = 0;

  // name_of is the engine's name for the chunk's copy.
  virtual std::string name_of(const ChunkHash& hash) const = 0;

  // stat describes what the engine holds under `name` now; nothing when it holds nothing.
  [[nodiscard]] virtual std::expected<std::optional<StoredEntry>, StoreError> stat(const std::string& name) = 0;

  // remove deletes what the engine holds under `name`; true when something was there (an engine
  // that cannot tell says true).
  [[nodiscard]] virtual std::expected<bool, StoreError> remove(const std::string& name) = 0;

  // list calls `visit` with every chunk copy and leftover the engine holds, stopping at the first
  // error. What `visit` removes meanwhile may or may not be listed.
  [[nodiscard]] virtual std::expected<void, StoreError> list(const Visit& visit) = 0;
};

}  // namespace kelvo::server
