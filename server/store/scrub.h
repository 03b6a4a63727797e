// Scrub: reading every stored chunk back to find files the disk has lost or altered.
//
// Each chunk's file is read and checked against its recorded size and its hash (ChunkStore::check
// marks a bad one damaged, so the next upload of it is asked for the content again, and clears
// the mark of a good one). Then the objects are searched for the damaged chunks, so that the
// operator knows whose files are hurt. It reads every byte: `kelvo-server scrub` runs it with the
// server stopped.
//
//   auto report = scrub(db, chunks);
//   for (const DamagedChunk& d : report->damaged) print(d.hash, d.problem, d.objects);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "server/store/chunk_store.h"
#include "server/store/database.h"
#include "server/store/store_error.h"

namespace kelvo::server {

// AffectedObject is an object that uses a damaged chunk: its owner (the key's home) and key.
struct AffectedObject {
  std::string owner;
  std::string key;

  friend bool operator==(const AffectedObject&, const AffectedObject&) = default;
};

struct DamagedChunk {
  ChunkRecord chunk;
  std::string problem;                  // what is wrong with the file
  std::vector<AffectedObject> objects;  // in key order
};

struct ScrubReport {
  std::uint64_t chunks_checked = 0;
  std::uint64_t bytes_checked = 0;
  std::vector<DamagedChunk> damaged;  // in hash order
};

// scrub checks every chunk and lists the damaged ones with the objects that use them.
// Errors: Internal when a file cannot be read for another reason than its own damage (the
// process ran out of descriptors, say) or the database fails.
[[nodiscard]] std::expected<ScrubReport, StoreError> scrub(Database& db, ChunkStore& chunks);

}  // namespace kelvo::server
