#include "server/store/s3_chunks.h"

#include <algorithm>

#include "server/store/s3_chunk_reader.h"

namespace kelvo::server {

std::expected<std::unique_ptr<S3Chunks>, StoreError> S3Chunks::open(const S3Location& where, S3ClientOptions options) {
  auto keys = load_s3_credentials(where.credentials_file);
  if (!keys) return std::unexpected(keys.error());
  auto client = std::make_unique<S3Client>(where, std::move(*keys), options);
  // One listed key tells that the bucket is there and the keys open it: a server that could
  // store nothing does not start.
  if (auto reached = client->list_objects(where.key_prefix(), "", 1); !reached)
    return std::unexpected(internal_error(where.describe() + ": " + reached.error().text));
  return std::make_unique<S3Chunks>(std::move(client));
}

std::expected<void, StoreError> S3Chunks::store(const ChunkHash& hash, std::span<const std::uint8_t> content) {
  // A copy already there that holds exactly these bytes stays: a HEAD is cheaper than sending
  // them again, and a store whose writes are not atomic never has a good copy cut short.
  auto held = client_->holds_object(name_of(hash), content);
  if (!held) return std::unexpected(internal_error(describe() + ": " + held.error().text));
  if (*held) return {};
  auto put = client_->put_object(name_of(hash), content);
  if (!put) return std::unexpected(internal_error(describe() + ": " + put.error().text));
  return {};
}

std::expected<void, ChunkFileError> S3Chunks::read(const ChunkHash& hash, std::span<std::uint8_t> out) {
  if (out.empty()) {
    // An empty chunk has nothing to GET: its object need only be there, empty.
    auto info = stat(name_of(hash));
    if (!info) return std::unexpected(ChunkFileError{to_string(info.error()), false});
    if (!*info) return std::unexpected(ChunkFileError{"the object is missing", true});
    if ((*info)->size != 0)
      return std::unexpected(ChunkFileError{"size " + std::to_string((*info)->size) + " instead of 0", true});
    return {};
  }
  S3ChunkReader reader(*client_, name_of(hash), out.size(), 0, windows_, 0);
  return reader.read_exact(0, out);
}

std::expected<ChunkFile, ChunkFileError> S3Chunks::open(const ChunkHash& hash, std::uint64_t size) {
  if (size == 0) {
    if (auto there = read(hash, {}); !there) return std::unexpected(there.error());
    return ChunkFile(std::make_unique<S3ChunkReader>(*client_, name_of(hash), 0, 0, windows_, 0), 0);
  }
  auto reader = std::make_unique<S3ChunkReader>(*client_, name_of(hash), size, READ_WINDOW, windows_, MAX_WINDOWS);
  // The first window comes now: it tells whether the object is there and of its size.
  if (auto first = reader->fill(0); !first) return std::unexpected(first.error());
  return ChunkFile(std::move(reader), size);
}

std::expected<std::optional<StoredEntry>, StoreError> S3Chunks::stat(const std::string& name) {
  auto info = client_->head_object(name);
  if (!info) return std::unexpected(internal_error(describe() + ": " + info.error().text));
  if (!*info) return std::nullopt;
  const std::string prefix = client_->location().key_prefix();
  auto hash = name.starts_with(prefix) ? chunk_named(std::string_view(name).substr(prefix.size())) : std::nullopt;
  return StoredEntry{name, hash, (*info)->size, (*info)->modified_at};
}

std::expected<bool, StoreError> S3Chunks::remove(const std::string& name) {
  auto removed = client_->delete_object(name);
  if (!removed) return std::unexpected(internal_error(describe() + ": " + removed.error().text));
  return true;
}

std::expected<void, StoreError> S3Chunks::list(const Visit& visit) {
  const std::string prefix = client_->location().key_prefix();
  std::string token;
  do {
    auto page = client_->list_objects(prefix, token);
    if (!page) return std::unexpected(internal_error(describe() + ": " + page.error().text));
    for (const ListedObject& object : page->objects) {
      if (!object.key.starts_with(prefix)) continue;
      auto hash = chunk_named(std::string_view(object.key).substr(prefix.size()));
      if (!hash) continue;
      if (auto visited = visit(StoredEntry{object.key, hash, object.size, object.modified_at}); !visited)
        return visited;
    }
    token = page->truncated ? page->next_token : "";
  } while (!token.empty());
  return {};
}

}  // namespace kelvo::server
