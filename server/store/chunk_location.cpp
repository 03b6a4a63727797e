/*
 * The --chunks text is turned into a ChunkLocation, and the engine matching it is opened. Empty
 * text means data_dir/chunks, the S3 scheme goes to parse_s3_location, and "dir:" paths become
 * absolute and normalized. Anything else is InvalidSetting. shown and open_chunk_engine each
 * branch on which alternative the variant holds.
 */
#include "server/store/chunk_location.h"

#include "server/store/folder_chunks.h"
#include "server/store/s3_chunks.h"

namespace kelvo::server {

std::expected<ChunkLocation, StoreError> parse_chunk_location(std::string_view text,
                                                              const std::filesystem::path& data_dir) {
  // The default is data_dir joined with "chunks", used as given and not made absolute here.
  if (text.empty()) return ChunkLocation(data_dir / "chunks");
  if (text.starts_with(S3_SCHEME)) {
    auto where = parse_s3_location(text);
    if (!where) return std::unexpected(where.error());
    return ChunkLocation(std::move(*where));
  }
  if (text.starts_with(DIR_SCHEME)) {
    const std::string_view path = text.substr(DIR_SCHEME.size());
    // A NUL byte cannot be part of a file path, so a path containing one is refused like an empty
    // one.
    if (path.empty() || path.find('\0') != std::string_view::npos)
      return std::unexpected(StoreError{StoreError::Kind::InvalidSetting, "chunks: dir: needs a folder"});
    std::error_code ec;
    auto absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec) return std::unexpected(StoreError{StoreError::Kind::InvalidSetting, "chunks: " + ec.message()});
    // For example, "dir:./x/../chunks" with /srv as the working folder becomes /srv/chunks.
    return ChunkLocation(absolute.lexically_normal());
  }
  return std::unexpected(
      StoreError{StoreError::Kind::InvalidSetting, "chunks: use dir:FOLDER or s3://BUCKET/PREFIX?endpoint=..."});
}

std::string shown(const ChunkLocation& where) {
  if (const auto* folder = std::get_if<std::filesystem::path>(&where)) return folder->string();
  const S3Location& bucket = std::get<S3Location>(where);
  return bucket.describe() + " at " + bucket.endpoint;
}

std::expected<std::unique_ptr<ChunkEngine>, StoreError> open_chunk_engine(const ChunkLocation& where,
                                                                          FreeSpace& space) {
  if (const auto* folder = std::get_if<std::filesystem::path>(&where)) {
    auto engine = FolderChunks::open(*folder, space);
    if (!engine) return std::unexpected(engine.error());
    return std::unique_ptr<ChunkEngine>(std::move(*engine));
  }
  // The location is not a folder here, so it holds an S3Location and std::get finds it.
  auto engine = S3Chunks::open(std::get<S3Location>(where));
  if (!engine) return std::unexpected(engine.error());
  return std::unique_ptr<ChunkEngine>(std::move(*engine));
}

}  // namespace kelvo::server
