// Pins: the files and folders the user keeps offline.
//
// A pinned path (a file, or a folder with everything below it, files added later included) has
// all its chunks fetched in the background and never evicted from the cache. Pins are the user's
// choice, so they are written durably to their own file (~/.local/share/kelvo/pins) at once.
//
//   Pins pins(data_dir / "pins");
//   pins.set("Photos", true);
//   if (pins.covers("Photos/2024/a.jpg")) ...
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::drive {

class Pins {
 public:
  // Pins reads `file`; a missing or damaged file gives no pins.
  explicit Pins(std::filesystem::path file);

  // set pins or unpins `path` (relative to the home, "" being the whole drive) and writes the
  // file; the error is the write's. Unpinning a path that is only covered by a pinned folder
  // changes nothing.
  std::expected<void, std::string> set(const std::string& path, bool pinned);

  // covers is true when `path` or a folder above it is pinned.
  bool covers(std::string_view path) const;
  bool empty() const;
  std::vector<std::string> paths() const;
  // version grows with every change, so a worker can tell that the pins changed.
  std::uint64_t version() const;

 private:
  const std::filesystem::path file_;
  mutable std::mutex lock_;
  std::set<std::string, std::less<>> pinned_;
  std::uint64_t version_ = 0;
};

// encode_pins and decode_pins are the pins file's bytes: "KDP1", the count, then each path in the
// message body encoding.
std::vector<std::uint8_t> encode_pins(const std::set<std::string, std::less<>>& paths);
std::optional<std::set<std::string, std::less<>>> decode_pins(std::span<const std::uint8_t> bytes);

}  // namespace kelvo::drive
