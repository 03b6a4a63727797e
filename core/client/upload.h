// The chunked upload: offer the whole manifest, send only the chunks the server lacks, each on a
// stream of its own and several at once, then commit the manifest under its key.
//
//   auto summary = co_await upload_manifest(client, manifest, source, DurabilityClass::Cached);
//
// The chunk tasks start in the order the server named the chunks; at most the granted parallelism
// run at once, and never more than MAX_CHUNK_TASKS on one connection, however many uploads share
// it. Only a running task holds a chunk buffer; the buffers are reused from task to task. The first failure ends the
// upload: the other tasks are cancelled (their streams reset, their buffers freed) and nothing is committed. Abandoning
// the upload does the same.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/client/operations.h"
#include "core/content/chunk_buffer.h"
#include "core/content/manifest.h"

namespace kelvo {

// ChunkSource hands out the content of the object being uploaded, by position. `read` blocks on
// its storage, so the upload calls it on the blocking pool; it must allow concurrent calls.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // read fills `into` completely with the bytes starting at `offset`, or returns the failure's
  // text. `into` is a reused buffer: its bytes are undefined until read writes them.
  virtual std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
};

struct UploadSummary {
  std::uint64_t bytes_total = 0;  // the manifest's size
  std::uint64_t bytes_sent = 0;   // the lengths of the chunks sent
  std::uint32_t chunks_total = 0;
  std::uint32_t chunks_sent = 0;  // the hashes the server asked for
  DurabilityClass class_ = DurabilityClass::Cached;
  friend bool operator==(const UploadSummary&, const UploadSummary&) = default;
};

// upload_manifest offers `manifest`, sends the chunks the server asks for, read from `source`, and
// commits the manifest at `required`. It returns what was sent and the class the server granted.
asio::awaitable<ClientResult<UploadSummary>> upload_manifest(ClientPtr client, Manifest manifest,
                                                             std::shared_ptr<ChunkSource> source,
                                                             DurabilityClass required);

// put_chunk sends one chunk on a stream of its own, ahead of any manifest that names it, and
// waits for the server's acknowledgement: an upload that offers it later finds it there (the
// server collects a chunk nothing names after a grace). `bytes` must hash to `hash`; they are
// lent to the stream, not copied. The caller holds a chunk slot.
asio::awaitable<ClientResult<void>> put_chunk(ClientPtr client, ChunkHash hash, SharedChunk bytes);

}  // namespace kelvo
