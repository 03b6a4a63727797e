// S3ChunkReader: a chunk object read in pieces through a window of ranged GETs (s3_chunks.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "server/store/chunk_reader.h"
#include "server/store/s3_client.h"

namespace kelvo::server {

// chunk_read_error turns a failed GET of a chunk's object into a ChunkFileError: an object that
// is gone, or shorter than the read, is damaged; the network's or the service's failures are not.
ChunkFileError chunk_read_error(const S3Failure& failure);

class S3ChunkReader : public ChunkReader {
 public:
  // The reader takes a window from `windows` (counted against `max_windows`) when one is free.
  S3ChunkReader(S3Client& client, std::string key, std::uint64_t size, std::size_t window_bytes,
                std::shared_ptr<std::atomic<std::size_t>> windows, std::size_t max_windows);
  S3ChunkReader(const S3ChunkReader&) = delete;
  S3ChunkReader& operator=(const S3ChunkReader&) = delete;
  ~S3ChunkReader() override;

  // fill loads the window that starts at `offset`, checking the object's size.
  std::expected<void, ChunkFileError> fill(std::uint64_t offset);

  std::expected<std::size_t, ChunkFileError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::expected<void, ChunkFileError> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  // load is fill, with the mutex held.
  std::expected<void, ChunkFileError> load(std::uint64_t offset);
  // get reads into `out` from `offset` with one GET, checking the object's size.
  std::expected<std::size_t, ChunkFileError> get(std::uint64_t offset, std::span<std::uint8_t> out);

  S3Client& client_;
  const std::string key_;
  const std::uint64_t size_;
  std::shared_ptr<std::atomic<std::size_t>> windows_;
  std::mutex mutex_;
  std::unique_ptr<std::uint8_t[]> window_;  // none when no window was free
  std::size_t window_capacity_ = 0;
  std::uint64_t window_start_ = 0;
  std::size_t window_length_ = 0;
};

}  // namespace kelvo::server
