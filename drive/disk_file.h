// Whole-file reads and atomic replacements for the drive's own files (listing, manifests, chunks,
// pins). A replacement goes to a temporary name in the same folder and is renamed over the old
// file, so a reader sees the old bytes or the new ones, never a mix; a failure leaves no
// temporary file behind.
//
//   if (auto written = replace_file(dir / "pins", bytes, {.durable = true}); !written) log(written.error());
//   auto bytes = read_file(dir / "listing", 256 << 20);    // nothing when missing or too large
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvo::drive {

struct ReplaceOptions {
  mode_t mode = 0600;
  // durable flushes the file and its folder, for what the user would lose (pins); the caches
  // skip it, since a damaged cache entry is detected and fetched again.
  bool durable = false;
};

// replace_file writes `bytes` to `path` as above; the error is "{step} {path}: {system text}".
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                              ReplaceOptions options = {});

// read_file reads the whole of `path`; nothing when it cannot be read or is larger than `limit`.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::size_t limit);

// read_at reads up to out.size() bytes at `offset` of the open file `fd`, fewer only where the
// file ends; nothing when a read fails.
std::optional<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// is_temporary_name is true for the names replace_file gives its temporary files, which a folder
// scan skips (and may remove: they are left by a crash).
bool is_temporary_name(const std::string& name);

}  // namespace kelvo::drive
