/*
 * Stores chunk contents as files named by their hash, in a two-level fan-out under a root folder.
 * open prepares the folder and clears leftovers; store checks any existing file through read,
 * charges the free-space watermark, then writes durably. list, stat and remove work on path
 * strings, and chunk_at accepts only files at the place path_of gives their name.
 */
#include "server/store/folder_chunks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/store/durable_file.h"
#include "server/store/file_chunk_reader.h"
#include "server/store/store_try.h"

namespace kelvo::server {

std::expected<std::unique_ptr<FolderChunks>, StoreError> FolderChunks::open(std::filesystem::path root,
                                                                            FreeSpace& space) {
  std::error_code ec;
  const auto tmp = root / "tmp";
  STORE_TRY(make_dirs_durably(tmp));
  for (const auto& dir : {root, tmp}) STORE_TRY(keep_private(dir));
  // Everything in tmp is a leftover, because a write renames its file out of tmp before it
  // succeeds.
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) std::filesystem::remove(entry.path(), ec);
  if (ec) return std::unexpected(internal_error("cleaning " + tmp.string() + ": " + ec.message()));
  return std::unique_ptr<FolderChunks>(new FolderChunks(std::move(root), space));
}

std::filesystem::path FolderChunks::path_of(const ChunkHash& hash) const {
  const std::string hex = hash.to_hex();
  // Example: hex "abcd12…" gives root/ab/cd/abcd12….
  return root_ / hex.substr(0, 2) / hex.substr(2, 2) / hex;
}

std::optional<ChunkHash> FolderChunks::chunk_at(const std::filesystem::path& path) const {
  auto hash = chunk_named(path.filename().string());
  // A file with a chunk's name in the wrong place, such as a copy in the root, is not taken for
  // that chunk.
  if (!hash || path != path_of(*hash)) return std::nullopt;
  return hash;
}

bool FolderChunks::holds_exactly(const ChunkHash& hash, std::span<const std::uint8_t> content) {
  SharedChunk stored = buffers_->take(content.size());
  // read fails unless the file holds exactly content.size() bytes, so std::equal compares equal
  // lengths. Any read error counts as not held and leads to a rewrite.
  return read(hash, stored->bytes()) && std::equal(content.begin(), content.end(), stored->bytes().begin());
}

std::expected<void, StoreError> FolderChunks::store(const ChunkHash& hash, std::span<const std::uint8_t> content) {
  // A file already there may have been damaged since it was written: it is kept only when it
  // holds exactly these bytes, and otherwise replaced through the durable path.
  if (holds_exactly(hash, content)) return {};
  // Bytes are charged to the watermark only when a new file is written, not when the existing one
  // is kept.
  STORE_TRY(space_.take(content.size()));
  return write_file_durably(root_ / "tmp", path_of(hash), content);
}

std::expected<void, ChunkFileError> FolderChunks::read(const ChunkHash& hash, std::span<std::uint8_t> out) {
  auto file = FileChunkReader::open(path_of(hash), out.size());
  if (!file) return std::unexpected(file.error());
  return file->read_exact(0, out);
}

std::expected<ChunkFile, ChunkFileError> FolderChunks::open(const ChunkHash& hash, std::uint64_t size) {
  return FileChunkReader::open(path_of(hash), size);
}

std::expected<std::optional<StoredEntry>, StoreError> FolderChunks::stat(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(file_error("stat", name));
  }
  // The entry carries the size and the whole-second modification time; chunk_at is empty for a
  // leftover in tmp.
  return StoredEntry{name, chunk_at(name), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec};
}

std::expected<bool, StoreError> FolderChunks::remove(const std::string& name) {
  if (::unlink(name.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(file_error("unlink", name));
}

std::expected<void, StoreError> FolderChunks::list(const Visit& visit) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    const auto& path = it->path();
    // Files and folders made before they were created private are tightened on the way.
    STORE_TRY(keep_private(path));
    if (!it->is_regular_file(ec)) continue;
    // Leftovers in tmp are listed even though they name no chunk; other files outside the fan-out
    // are skipped.
    const bool leftover = path.parent_path() == root_ / "tmp";
    if (!leftover && !chunk_at(path)) continue;
    auto entry = stat(path.string());
    if (!entry) return std::unexpected(entry.error());
    // stat yields nothing when the file vanished after the walk found it, and such a file is
    // skipped.
    if (*entry) STORE_TRY(visit(**entry));
  }
  if (ec) return std::unexpected(internal_error("walking " + root_.string() + ": " + ec.message()));
  return {};
}

}  // namespace kelvo::server
