// FolderChunks: chunk contents as files in a folder, the embedded engine.
//
// Files live in a two-level fan-out, chunks/ab/cd/abcd…, written through a temporary file in
// chunks/tmp, fsynced and renamed (durable_file.h). A store never trusts a file that is already
// there: it keeps it only when it holds exactly the received bytes. New files are let in only
// above the free-space watermark (free_space.h). Everything in the folder is private to the
// server's user; the listing tightens what it finds looser.
//
//   auto chunks = FolderChunks::open(dir / "chunks", space);
//   STORE_TRY((*chunks)->store(hash, content));
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "core/content/chunk_buffer.h"
#include "server/store/chunk_engine.h"
#include "server/store/free_space.h"

namespace kelvo::server {

class FolderChunks : public ChunkEngine {
 public:
  // open prepares `root` (created if missing, made private) and empties its temporary folder,
  // which holds only leftovers of an interrupted write (the store's lock keeps other processes
  // out). New files must pass `space`.
  [[nodiscard]] static std::expected<std::unique_ptr<FolderChunks>, StoreError> open(std::filesystem::path root,
                                                                                     FreeSpace& space);

  std::string describe() const override { return "dir:" + root_.string(); }
  std::expected<void, StoreError> store(const ChunkHash& hash, std::span<const std::uint8_t> content) override;
  std::expected<void, ChunkFileError> read(const ChunkHash& hash, std::span<std::uint8_t> out) override;
  std::expected<ChunkFile, ChunkFileError> open(const ChunkHash& hash, std::uint64_t size) override;
  std::string name_of(const ChunkHash& hash) const override { return path_of(hash).string(); }
  std::expected<std::optional<StoredEntry>, StoreError> stat(const std::string& name) override;
  std::expected<bool, StoreError> remove(const std::string& name) override;
  std::expected<void, StoreError> list(const Visit& visit) override;

  // path_of is where the chunk's file lives.
  std::filesystem::path path_of(const ChunkHash& hash) const;

 private:
  FolderChunks(std::filesystem::path root, FreeSpace& space) : root_(std::move(root)), space_(space) {}

  // holds_exactly is true when the chunk's file holds exactly `content`.
  bool holds_exactly(const ChunkHash& hash, std::span<const std::uint8_t> content);
  // chunk_at is the chunk whose file `path` is, if it is one at its right place.
  std::optional<ChunkHash> chunk_at(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  FreeSpace& space_;
  // buffers_ hold a file read back by a store, to compare it with the received bytes.
  std::shared_ptr<ChunkBufferPool> buffers_ = ChunkBufferPool::make(2);
};

}  // namespace kelvo::server
