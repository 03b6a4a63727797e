/*
 * Stores an object's chunk list as a flat blob of fixed-size records, and keeps chunk reference
 * counts in step with the objects that list them. encode_chunk_list and decode_chunk_list convert
 * between ChunkRef lists and that blob. add_refs and release_chunks raise or lower refs once per
 * distinct hash. drop_objects_under walks every stored blob in a key range and releases it, then
 * deletes those objects and their links. All writes go through the SqlConnection the caller
 * passes, inside the caller's transaction.
 */
#include "server/store/object_rows.h"

#include <unordered_set>

#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Lowest byte first: 0x0102 is written as 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Reads the bytes from p[7] down to p[0], so p[0] ends up lowest, the inverse of put_u64.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::vector<std::uint8_t> encode_chunk_list(const std::vector<ChunkRef>& chunks) {
  std::vector<std::uint8_t> out;
  out.reserve(chunks.size() * CHUNK_RECORD_BYTES);
  for (const ChunkRef& ref : chunks) {
    out.insert(out.end(), ref.hash.bytes.begin(), ref.hash.bytes.end());
    put_u64(out, ref.offset);
    put_u64(out, ref.len);
  }
  return out;
}

std::expected<std::vector<ChunkRef>, StoreError> decode_chunk_list(std::span<const std::uint8_t> blob) {
  if (blob.size() % CHUNK_RECORD_BYTES != 0)
    return std::unexpected(internal_error("object record with a malformed chunk list"));
  // After the modulo check every record is whole, so the pointer steps never run past the blob; an
  // empty blob gives an empty list.
  std::vector<ChunkRef> chunks(blob.size() / CHUNK_RECORD_BYTES);
  const std::uint8_t* p = blob.data();
  for (ChunkRef& ref : chunks) {
    std::copy(p, p + ChunkHash::SIZE, ref.hash.bytes.begin());
    ref.offset = get_u64(p + ChunkHash::SIZE);
    ref.len = get_u64(p + ChunkHash::SIZE + 8);
    p += CHUNK_RECORD_BYTES;
  }
  return chunks;
}

std::vector<ChunkHash> distinct_hashes(const std::vector<ChunkRef>& chunks) {
  std::vector<ChunkHash> out;
  std::unordered_set<ChunkHash> seen;
  for (const ChunkRef& ref : chunks)
    if (seen.insert(ref.hash).second) out.push_back(ref.hash);
  return out;
}

std::expected<void, StoreError> add_refs(SqlConnection& db, const std::vector<ChunkRef>& chunks) {
  for (const ChunkHash& hash : distinct_hashes(chunks))
    STORE_TRY(run(db, "UPDATE chunks SET refs = refs + 1 WHERE hash = ?1", hash.bytes));
  return {};
}

std::expected<void, StoreError> release_chunks(SqlConnection& db, std::span<const std::uint8_t> blob,
                                               std::int64_t now) {
  auto chunks = decode_chunk_list(blob);
  if (!chunks) return std::unexpected(chunks.error());
  for (const ChunkHash& hash : distinct_hashes(*chunks)) {
    // Inside SET, refs is the value before this update, so refs <= 1 picks exactly the chunks this
    // release leaves at 0. touched_at and anchored_at only move forward, to now. A count already
    // at 0 stays 0.
    STORE_TRY(run(db,
                  "UPDATE chunks SET refs = CASE WHEN refs > 1 THEN refs - 1 ELSE 0 END, "
                  "touched_at = CASE WHEN refs <= 1 AND touched_at < ?2 THEN ?2 ELSE touched_at END, "
                  "anchored_at = CASE WHEN refs <= 1 AND anchored_at < ?2 THEN ?2 ELSE anchored_at END "
                  "WHERE hash = ?1",
                  hash.bytes, now));
  }
  return {};
}

std::string prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

std::expected<std::uint64_t, StoreError> drop_objects_under(SqlConnection& db, std::string_view prefix,
                                                            std::int64_t now) {
  const std::string end = prefix_end(prefix);
  std::uint64_t dropped = 0;
  {
    // A cursor over the objects, not `all`: an account may hold more chunk lists than fit in memory at once.
    auto q = stream(db, "SELECT chunks FROM objects WHERE key >= ?1 AND key < ?2", prefix, end);
    if (!q) return std::unexpected(q.error());
    for (;;) {
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // Each blob is released while its row still exists; the rows are deleted only after the
      // cursor's block has ended.
      STORE_TRY(release_chunks(db, q->blob(0), now));
      ++dropped;
    }
  }
  // Links in the same range go too, so no link outlives its object.
  STORE_TRY(run(db, "DELETE FROM objects WHERE key >= ?1 AND key < ?2", prefix, end));
  STORE_TRY(run(db, "DELETE FROM links WHERE key >= ?1 AND key < ?2", prefix, end));
  return dropped;
}

}  // namespace kelvo::server
