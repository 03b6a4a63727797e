// Object rows: how an object's chunk list is kept in its database row, and the reference
// counting shared by every operation that adds or removes objects (commit, delete, account
// deletion). Internal to the store.
//
// A chunk's `refs` counts the objects whose manifest names it (each object once, however often
// the hash repeats inside it). When the count falls to 0 the chunk's grace period starts.
//
//   auto blob = encode_chunk_list(manifest.chunks);
//   release_chunks(db, old_blob, now);   // inside the caller's write transaction
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/manifest.h"
#include "server/store/database.h"
#include "server/store/store_error.h"

namespace kelvo::server {

// CHUNK_RECORD_BYTES is the size of one chunk in the blob: hash, offset and length (little-endian).
inline constexpr std::size_t CHUNK_RECORD_BYTES = ChunkHash::SIZE + 16;

std::vector<std::uint8_t> encode_chunk_list(const std::vector<ChunkRef>& chunks);

// decode_chunk_list fails with Internal when the blob is not a whole number of records.
[[nodiscard]] std::expected<std::vector<ChunkRef>, StoreError> decode_chunk_list(std::span<const std::uint8_t> blob);

// distinct_hashes lists the chunk hashes in first-occurrence order, each once.
std::vector<ChunkHash> distinct_hashes(const std::vector<ChunkRef>& chunks);

// add_refs counts one more reference on each distinct hash of `chunks`.
[[nodiscard]] std::expected<void, StoreError> add_refs(SqlConnection& db, const std::vector<ChunkRef>& chunks);

// release_chunks drops the references of a stored chunk list blob; a chunk left without
// references starts its grace at `now`, and is anchored there (chunk_store.h).
[[nodiscard]] std::expected<void, StoreError> release_chunks(SqlConnection& db, std::span<const std::uint8_t> blob,
                                                             std::int64_t now);

// prefix_end is the smallest string above every string that starts with `prefix` (the prefix
// with its last byte below 0xFF incremented), or empty when there is none. Keys starting with
// `prefix` are exactly those k with prefix <= k < prefix_end.
std::string prefix_end(std::string_view prefix);

// drop_objects_under deletes every object whose key starts with `prefix` and releases its chunks.
[[nodiscard]] std::expected<std::uint64_t, StoreError> drop_objects_under(SqlConnection& db, std::string_view prefix,
                                                                          std::int64_t now);

}  // namespace kelvo::server
