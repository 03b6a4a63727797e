/*
 * chunk_named accepts exactly 2 * ChunkHash::SIZE lowercase hex digits and copies the decoded
 * bytes into a ChunkHash.
 */
#include "server/store/chunk_engine.h"

#include <algorithm>

#include "server/store/secret.h"

namespace kelvo::server {

std::optional<ChunkHash> chunk_named(std::string_view name) {
  if (name.size() != 2 * ChunkHash::SIZE) return std::nullopt;
  // Uppercase digits are refused here, so each hash matches only one name.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  auto bytes = from_hex(name);
  if (!bytes) return std::nullopt;
  ChunkHash hash;
  std::copy(bytes->begin(), bytes->end(), hash.bytes.begin());
  return hash;
}

}  // namespace kelvo::server
