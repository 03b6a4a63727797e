#include "server/store/scrub.h"

#include <unordered_map>

#include "server/store/object_rows.h"
#include "server/store/sql.h"

namespace kelvo::server {
namespace {

// Chunks read per batch of records.
constexpr std::size_t SCRUB_BATCH = 256;

// owner_of is the account whose home holds `key`: its first segment.
std::string owner_of(const std::string& key) { return key.substr(0, key.find('/')); }

// find_objects adds to each damaged chunk the objects whose chunk lists name it.
std::expected<void, StoreError> find_objects(Database& database, std::vector<DamagedChunk>& damaged) {
  std::unordered_map<ChunkHash, std::size_t> by_hash;
  for (std::size_t i = 0; i < damaged.size(); ++i) by_hash.emplace(damaged[i].chunk.hash, i);
  // The read fills its own list, so that it may run again; the report takes it once it is done.
  using Hurt = std::vector<std::pair<std::size_t, AffectedObject>>;
  auto hurt = database.read([&](SqlConnection& db) -> std::expected<Hurt, StoreError> {
    Hurt found;
    // A cursor, not `all`: the chunk lists of every object need not fit in memory at once.
    auto q = stream(db, "SELECT key, chunks FROM objects ORDER BY key");
    if (!q) return std::unexpected(q.error());
    for (;;) {
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return found;
      auto chunks = decode_chunk_list(q->blob(1));
      if (!chunks) return std::unexpected(chunks.error());
      const std::string key = q->text(0);
      for (const ChunkHash& hash : distinct_hashes(*chunks)) {
        if (auto hit = by_hash.find(hash); hit != by_hash.end()) found.push_back({hit->second, {owner_of(key), key}});
      }
    }
  });
  if (!hurt) return std::unexpected(hurt.error());
  for (auto& [index, object] : *hurt) damaged[index].objects.push_back(std::move(object));
  return {};
}

}  // namespace

std::expected<ScrubReport, StoreError> scrub(Database& db, ChunkStore& chunks) {
  ScrubReport report;
  std::optional<ChunkHash> after;
  for (;;) {
    auto batch = chunks.records(after, SCRUB_BATCH);
    if (!batch) return std::unexpected(batch.error());
    for (const ChunkRecord& chunk : *batch) {
      auto problem = chunks.check(chunk);
      // A chunk collected since the batch was listed is simply gone.
      if (!problem && problem.error().kind == StoreError::Kind::NoSuchChunk) continue;
      if (!problem) return std::unexpected(problem.error());
      ++report.chunks_checked;
      report.bytes_checked += chunk.size;
      if (*problem) report.damaged.push_back({chunk, std::move(**problem), {}});
    }
    if (batch->size() < SCRUB_BATCH) break;
    after = batch->back().hash;
  }
  if (report.damaged.empty()) return report;
  if (auto found = find_objects(db, report.damaged); !found) return std::unexpected(found.error());
  return report;
}

}  // namespace kelvo::server
