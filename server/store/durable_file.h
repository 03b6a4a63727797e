// Durable file: write a file so that after a crash it is either absent or whole, and keep the
// server's files private to the account that runs it.
//
// The bytes go to a temporary file, which is fsynced and renamed over the final name; the
// final folder is then fsynced so the rename itself survives. Folders created on the way are
// fsynced into their parents. Files are made with mode 0600 and folders with 0700, whatever the
// umask: the data folder holds password hashes and every user's files.
//
//   if (auto e = write_file_durably(tmp_dir, chunks / "ab" / "cd" / hex, bytes); !e) ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "server/store/store_error.h"

namespace kelvo::server {

// PRIVATE_FILE_MODE and PRIVATE_FOLDER_MODE are the modes of everything in the data folder.
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;

// write_file_durably writes `bytes` to `target` through a uniquely named temporary file in
// `tmp_dir` (same file system as `target`), creating missing parent folders of `target`.
// An existing `target` is replaced atomically. Errors: InsufficientStorage when the file system
// is full; Internal otherwise, naming the failing call and the file (for the log only).
[[nodiscard]] std::expected<void, StoreError> write_file_durably(const std::filesystem::path& tmp_dir,
                                                                 const std::filesystem::path& target,
                                                                 std::span<const std::uint8_t> bytes);

// make_dirs_durably creates `dir` and its missing parents, fsyncing each new entry into its
// parent. Errors: as write_file_durably.
[[nodiscard]] std::expected<void, StoreError> make_dirs_durably(const std::filesystem::path& dir);

// sync_dir fsyncs a folder, making the entries created or renamed in it durable.
[[nodiscard]] std::expected<void, StoreError> sync_dir(const std::filesystem::path& dir);

// keep_private sets an existing file's mode to PRIVATE_FILE_MODE, or a folder's to
// PRIVATE_FOLDER_MODE, when it differs; a path that does not exist is left alone.
[[nodiscard]] std::expected<void, StoreError> keep_private(const std::filesystem::path& path);

// file_error is the error of a failed system call `call` on `path`, from errno.
StoreError file_error(const char* call, const std::filesystem::path& path);

}  // namespace kelvo::server
