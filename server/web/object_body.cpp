/*
 * Serves a response body by mapping each read offset onto the object's chunk list and reading from
 * one chunk file at a time. read finds the chunk that covers start_ plus the offset and calls
 * open_chunk, which reopens only when that chunk differs from the open one. Each read stops at its
 * chunk's end, so a call may return fewer bytes than the buffer holds.
 */
#include "server/web/object_body.h"

#include <algorithm>

namespace kelvo::server::web {

ObjectBody::ObjectBody(OpenChunk open_chunk, std::vector<ChunkRef> chunks, std::uint64_t start)
    : open_(std::move(open_chunk)), chunks_(std::move(chunks)), start_(start) {}

std::expected<void, std::string> ObjectBody::open_chunk(std::size_t index) {
  if (index == open_index_) return {};
  // The old file and its index are cleared before the open, so a failed open leaves no index
  // naming a closed file.
  file_.reset();
  open_index_ = SIZE_MAX;
  const ChunkRef& ref = chunks_[index];
  auto file = open_(ref);
  if (!file) return std::unexpected("chunk " + ref.hash.to_hex() + ": " + file.error().text);
  file_.emplace(std::move(*file));
  open_index_ = index;
  return {};
}

std::expected<std::size_t, std::string> ObjectBody::read(std::uint64_t offset, std::span<char> out) {
  const std::uint64_t position = start_ + offset;
  // The chunk holding `position`: the last one starting at or before it.
  auto after = std::upper_bound(chunks_.begin(), chunks_.end(), position,
                                [](std::uint64_t p, const ChunkRef& ref) { return p < ref.offset; });
  // upper_bound at the start means the position lies below the first chunk's offset.
  if (after == chunks_.begin()) return std::unexpected(std::string("read before the first chunk"));
  const std::size_t index = static_cast<std::size_t>(after - chunks_.begin()) - 1;
  const ChunkRef& ref = chunks_[index];
  if (position >= ref.offset + ref.len) return std::unexpected(std::string("read past the end of the object"));
  if (auto opened = open_chunk(index); !opened) return std::unexpected(opened.error());
  const std::uint64_t within = position - ref.offset;
  // For example, with a chunk at offset 100 and length 50, position 120 gives within 20, and at
  // most 30 bytes are read whatever the buffer's size.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), ref.len - within));
  auto got = file_->read_at(within, {reinterpret_cast<std::uint8_t*>(out.data()), want});
  if (!got) return std::unexpected("chunk " + ref.hash.to_hex() + ": " + got.error().text);
  return *got;
}

}  // namespace kelvo::server::web
