// FreeSpace: the free-space watermark of the data folder's file system.
//
// New content is let in only while the file system keeps at least `min_free` bytes free after
// it, so users' uploads never fill the disk: the database keeps room for sign-ins, deletions and
// the collector, and the operator has time to act. The free space is read with statvfs at most
// once a second; what is let in between two readings is taken from the last one, so a burst of
// uploads cannot overshoot. min_free 0 turns the watermark off.
//
//   FreeSpace space(dir, 1 << 30);
//   if (auto room = space.take(chunk.size()); !room) return std::unexpected(room.error());
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>

#include "server/store/store_error.h"

namespace kelvo::server {

class FreeSpace {
 public:
  FreeSpace(std::filesystem::path dir, std::uint64_t min_free) : dir_(std::move(dir)), min_free_(min_free) {}

  // check succeeds when `bytes` more would still leave `min_free` bytes free.
  // Errors: InsufficientStorage; Internal when the file system cannot be asked.
  [[nodiscard]] std::expected<void, StoreError> check(std::uint64_t bytes);

  // take is check, then counts the bytes as written until the next reading.
  [[nodiscard]] std::expected<void, StoreError> take(std::uint64_t bytes);

  // available reads the bytes free for this process now (no cache). Errors: Internal.
  [[nodiscard]] static std::expected<std::uint64_t, StoreError> available(const std::filesystem::path& dir);

 private:
  // READING_LIFETIME is how long one statvfs reading is trusted.
  static constexpr std::chrono::seconds READING_LIFETIME{1};

  std::expected<void, StoreError> admit(std::uint64_t bytes, bool take);

  const std::filesystem::path dir_;
  const std::uint64_t min_free_;
  std::mutex mutex_;
  // free_ is the last reading less what was taken since; read_at_ is when it was read.
  std::uint64_t free_ = 0;
  std::chrono::steady_clock::time_point read_at_{};
  bool read_ = false;
};

}  // namespace kelvo::server
