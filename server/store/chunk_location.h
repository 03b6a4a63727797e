// ChunkLocation: where the store keeps chunk contents, as `--chunks` names it.
//
//   ""                     the data folder's chunks/ (the default)
//   "dir:PATH"             a folder of files (FolderChunks)
//   "s3://BUCKET/PREFIX?…" an S3-compatible bucket (S3Chunks; the syntax in s3_location.h)
//
//   auto where = parse_chunk_location(options.chunks, options.dir);
//   auto engine = open_chunk_engine(*where, space);
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>

#include "server/store/chunk_engine.h"
#include "server/store/free_space.h"
#include "server/store/s3_location.h"
#include "server/store/store_error.h"

namespace kelvo::server {

using ChunkLocation = std::variant<std::filesystem::path, S3Location>;

// DIR_SCHEME starts a folder location.
inline constexpr std::string_view DIR_SCHEME = "dir:";

// parse_chunk_location reads a location; the empty one is `data_dir`/chunks, a relative folder
// is taken from the working folder. Errors: InvalidSetting.
[[nodiscard]] std::expected<ChunkLocation, StoreError> parse_chunk_location(std::string_view text,
                                                                            const std::filesystem::path& data_dir);

// is_folder is true for a location in a folder, whose disk the free-space watermark guards.
inline bool is_folder(const ChunkLocation& where) { return std::holds_alternative<std::filesystem::path>(where); }

// shown is the location for logs: the folder, or "s3://BUCKET/PREFIX at ENDPOINT".
std::string shown(const ChunkLocation& where);

// open_chunk_engine opens the engine of `where`; a folder's new files must pass `space`.
// Errors: those of FolderChunks::open and S3Chunks::open.
[[nodiscard]] std::expected<std::unique_ptr<ChunkEngine>, StoreError> open_chunk_engine(const ChunkLocation& where,
                                                                                        FreeSpace& space);

}  // namespace kelvo::server
