/*
 * Reads a chunk stored as one S3 object through ranged GETs, optionally caching one window of it.
 * Readers share a counter that caps how many windows exist at once; a reader denied one reads
 * straight from S3 on every call. read_at serves bytes from the window and, under the mutex,
 * reloads it when the offset falls outside.
 */
#include "server/store/s3_chunk_reader.h"

#include <algorithm>
#include <cstring>

namespace kelvo::server {

ChunkFileError chunk_read_error(const S3Failure& failure) {
  // The second field is true for a missing or shorter object and false otherwise, where the
  // client's text is kept.
  if (failure.not_found()) return {"the object is missing", true};
  if (failure.status == 416) return {"the object is shorter than recorded", true};
  return {failure.text, false};
}

S3ChunkReader::S3ChunkReader(S3Client& client, std::string key, std::uint64_t size, std::size_t window_bytes,
                             std::shared_ptr<std::atomic<std::size_t>> windows, std::size_t max_windows)
    : client_(client), key_(std::move(key)), size_(size), windows_(std::move(windows)) {
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes, size));
  if (wanted == 0) return;
  // fetch_add returns the count before this reader: with max_windows 2 and two windows held it
  // returns 2, so the reservation is undone and the reader has no window.
  if (windows_->fetch_add(1) < max_windows) {
    window_ = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
    window_capacity_ = wanted;
  } else {
    windows_->fetch_sub(1);
  }
}

S3ChunkReader::~S3ChunkReader() {
  // Only a reader that kept its reservation gives it back.
  if (window_) windows_->fetch_sub(1);
}

std::expected<std::size_t, ChunkFileError> S3ChunkReader::get(std::uint64_t offset, std::span<std::uint8_t> out) {
  auto got = client_.get_object(key_, offset, out);
  if (!got) return std::unexpected(chunk_read_error(got.error()));
  // A total other than the recorded size is refused even though the range was read.
  if (got->total != size_)
    return std::unexpected(
        ChunkFileError{"size " + std::to_string(got->total) + " instead of " + std::to_string(size_), true});
  return got->bytes;
}

std::expected<void, ChunkFileError> S3ChunkReader::fill(std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  return load(offset);
}

std::expected<void, ChunkFileError> S3ChunkReader::load(std::uint64_t offset) {
  if (!window_) {
    // No window: check the object with a one-byte read, as opening a file checks its size.
    std::uint8_t probe[1];
    auto got = get(0, probe);
    if (!got) return std::unexpected(got.error());
    return {};
  }
  // The window runs to its capacity or to the object's end, whichever comes first.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(window_capacity_, size_ - offset));
  auto got = get(offset, {window_.get(), want});
  if (!got) return std::unexpected(got.error());
  window_start_ = offset;
  // The length is what the GET returned, which may be less than want.
  window_length_ = *got;
  return {};
}

std::expected<std::size_t, ChunkFileError> S3ChunkReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset >= size_) return std::unexpected(ChunkFileError{"read past the end of the chunk", false});
  // Trimming to the bytes left keeps every later read inside the object.
  out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset)));
  if (!window_) return get(offset, out);
  std::lock_guard lock(mutex_);
  if (offset < window_start_ || offset >= window_start_ + window_length_) {
    if (auto loaded = load(offset); !loaded) return std::unexpected(loaded.error());
  }
  const std::size_t within = static_cast<std::size_t>(offset - window_start_);
  // The read may stop at the window's end: start 0, length 4096, offset 4000 and 200 wanted give
  // 96.
  const std::size_t give = std::min(out.size(), window_length_ - within);
  std::memcpy(out.data(), window_.get() + within, give);
  return give;
}

std::expected<void, ChunkFileError> S3ChunkReader::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) {
  // A read larger than the window goes straight into the caller's buffer, in one GET.
  if (out.size() > window_capacity_) {
    // With no window the capacity is 0, so every non-empty read comes here.
    if (offset + out.size() > size_) return std::unexpected(ChunkFileError{"read past the end of the chunk", false});
    auto got = get(offset, out);
    if (!got) return std::unexpected(got.error());
    return {};
  }
  return ChunkReader::read_exact(offset, out);
}

}  // namespace kelvo::server
