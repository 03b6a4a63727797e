// Durable file: write a file so that after a crash it is either absent or whole.
//
// The bytes go to a temporary file, which is fsynced and renamed over the final name; the
// final folder is then fsynced so the rename itself survives. Folders created on the way are
// fsynced into their parents.
//
//   if (auto e = write_file_durably(tmp_dir, chunks / "ab" / "cd" / hex, bytes); !e) ...
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace kelvo::server {

// write_file_durably writes `bytes` to `target` through a uniquely named temporary file in
// `tmp_dir` (same file system as `target`), creating missing parent folders of `target`.
// An existing `target` is replaced atomically. The error is the failing system call's text.
[[nodiscard]] std::expected<void, std::string> write_file_durably(const std::filesystem::path& tmp_dir,
                                                                  const std::filesystem::path& target,
                                                                  std::span<const std::uint8_t> bytes);

// make_dirs_durably creates `dir` and its missing parents, fsyncing each new entry into its parent.
[[nodiscard]] std::expected<void, std::string> make_dirs_durably(const std::filesystem::path& dir);

// sync_dir fsyncs a folder, making the entries created or renamed in it durable.
[[nodiscard]] std::expected<void, std::string> sync_dir(const std::filesystem::path& dir);

}  // namespace kelvo::server
