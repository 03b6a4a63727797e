// DiskReserve: room kept in the data folder so that sign-ins work on a full disk.
//
// A sign-in records its token in the database, which needs a few pages of the disk. When the
// file system fills up all the same (the watermark of free_space.h stops only this server's
// uploads), the file "reserve", allocated for real, is deleted so the token can be written and
// the user can sign in to delete files; it is made again once there is room. Tokens stay
// durable: nothing is kept only in memory.
//
//   if (!written && written.error().kind == Kind::InsufficientStorage && reserve.release())
//     written = write_token();                 // once more, in the room just freed
//   reserve.restore();                         // from the collector, now and then
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace kelvo::server {

class DiskReserve {
 public:
  // A reserve of `size` bytes in `file`; size 0 keeps none.
  DiskReserve(std::filesystem::path file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  // restore makes the file when it is missing and the file system has at least twice its size
  // free (the other half stays for everything else). True when the reserve is in place.
  bool restore();

  // release deletes the file; true when it was there, so its room is free now.
  bool release();

 private:
  bool in_place() const;

  const std::filesystem::path file_;
  const std::uint64_t size_;
  std::mutex mutex_;
};

}  // namespace kelvo::server
