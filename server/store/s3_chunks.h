// S3Chunks: chunk contents as objects in an S3-compatible bucket, PREFIX/<hex digest>.
//
// A chunk is stored once the service has it checked (S3Client::put_object); one already there
// is kept when its size and MD5 ETag show it holds exactly the bytes (a HEAD instead of a PUT),
// and replaced otherwise. A chunk whose object is later missing or of another size than
// recorded is damaged, as a bad file is in the folder. Pieces are read through a window: one
// ranged GET brings up to READ_WINDOW bytes and the pieces inside it are served from memory, so
// a chunk stream's 256 KiB pieces and the web face's smaller reads cost a request per window,
// not per piece. At most MAX_WINDOWS windows are held at once; a reader that finds none free
// reads each piece with a GET of its own, so memory stays bounded however many downloads run.
// Whole reads go straight into the caller's buffer. The listing (a LIST of the prefix, a page at
// a time) reports only objects named like chunks: the bucket's other objects are not this
// engine's to sweep.
//
//   auto chunks = S3Chunks::open(location);         // keys from the environment or a file
#pragma once

#include <atomic>
#include <expected>
#include <memory>

#include "server/store/chunk_engine.h"
#include "server/store/s3_client.h"

namespace kelvo::server {

class S3Chunks : public ChunkEngine {
 public:
  // READ_WINDOW is the most one ranged GET of a piecewise read brings.
  static constexpr std::size_t READ_WINDOW = 1 << 20;
  // MAX_WINDOWS bounds the windows held at once (32 MiB): as many as two clients' downloads at
  // full parallelism; more readers at once read piece by piece.
  static constexpr std::size_t MAX_WINDOWS = 32;

  // open reads the credentials (s3_credentials.h), makes the client and lists one key of the
  // prefix, to know that the bucket is there and the keys open it. Errors: InvalidSetting for
  // missing or exposed credentials; Internal when the listing fails (after its retries).
  [[nodiscard]] static std::expected<std::unique_ptr<S3Chunks>, StoreError> open(const S3Location& where,
                                                                                 S3ClientOptions options = {});

  explicit S3Chunks(std::unique_ptr<S3Client> client) : client_(std::move(client)) {}

  std::string describe() const override { return client_->location().describe(); }
  std::expected<void, StoreError> store(const ChunkHash& hash, std::span<const std::uint8_t> content) override;
  std::expected<void, ChunkFileError> read(const ChunkHash& hash, std::span<std::uint8_t> out) override;
  std::expected<ChunkFile, ChunkFileError> open(const ChunkHash& hash, std::uint64_t size) override;
  std::string name_of(const ChunkHash& hash) const override { return client_->location().object_key(hash.to_hex()); }
  std::expected<std::optional<StoredEntry>, StoreError> stat(const std::string& name) override;
  std::expected<bool, StoreError> remove(const std::string& name) override;
  std::expected<void, StoreError> list(const Visit& visit) override;

  S3Client& client() { return *client_; }

 private:
  std::unique_ptr<S3Client> client_;
  // windows_ counts the read windows held now, shared with the readers that hold them.
  std::shared_ptr<std::atomic<std::size_t>> windows_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace kelvo::server
