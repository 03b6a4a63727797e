// stored_chunks: what a server's chunk engine holds, read back for a test to check, whichever
// engine it is (a folder of files, an S3 bucket).
//
//   for (const auto& [hex, bytes] : stored_chunks(server->store().chunks().engine()))
//     EXPECT_EQ(hash_chunk(bytes).to_hex(), hex);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/store/chunk_location.h"

namespace kelvo::testing {

using StoredCopies = std::map<std::string, std::vector<std::uint8_t>>;  // hex digest → stored bytes

// stored_chunks reads every chunk copy `engine` holds (its leftovers aside).
inline StoredCopies stored_chunks(server::ChunkEngine& engine) {
  StoredCopies copies;
  auto listed = engine.list([&](const server::StoredEntry& entry) -> std::expected<void, server::StoreError> {
    if (!entry.hash) return {};
    std::vector<std::uint8_t> bytes(entry.size);
    auto read = engine.read(*entry.hash, bytes);
    if (!read) ADD_FAILURE() << entry.name << ": " << read.error().text;
    copies.emplace(entry.hash->to_hex(), std::move(bytes));
    return {};
  });
  if (!listed) ADD_FAILURE() << to_string(listed.error());
  return copies;
}

// stored_chunks opens the engine of a stopped server's store (its data folder and --chunks).
inline StoredCopies stored_chunks(const std::filesystem::path& data_dir, const std::string& chunks) {
  auto where = server::parse_chunk_location(chunks, data_dir);
  if (!where) {
    ADD_FAILURE() << to_string(where.error());
    return {};
  }
  server::FreeSpace space(data_dir, 0);
  auto engine = server::open_chunk_engine(*where, space);
  if (!engine) {
    ADD_FAILURE() << to_string(engine.error());
    return {};
  }
  return stored_chunks(**engine);
}

// holds_its_name is true when a stored copy's SHA-256 is its name.
inline bool holds_its_name(const std::string& hex, const std::vector<std::uint8_t>& bytes) {
  return hash_chunk(bytes).to_hex() == hex;
}

}  // namespace kelvo::testing
