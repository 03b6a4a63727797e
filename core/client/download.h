// The download's chunk loop: fetch the manifest, check it, then fetch the chunks, several at once,
// each on a stream of its own, and verify every chunk before handing it on.
//
//   auto manifest = co_await download_object(client, "alice/a.bin",
//                                            [&](std::uint64_t offset, std::span<const std::uint8_t> bytes)
//                                                -> ClientResult<void> { ...write at offset... });
//
// The chunk fetches start in manifest order; at most the granted parallelism run at once, and
// never more than MAX_CHUNK_TASKS on one connection, however many transfers share it. Each fetch
// holds one reused chunk buffer from the moment its header matched until its chunk was handed
// on. A failed chunk ends the download with the error a fetch of one chunk after another would
// have met first, the lowest chunk index that fails: the fetches after it are cancelled, those
// before it finish (and may still be the failure reported). Abandoning the download cancels them
// all.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <span>

#include "core/client/operations.h"
#include "core/content/chunk_buffer.h"
#include "core/content/manifest.h"

namespace kelvo {

// ChunkSink receives each verified chunk once, on the blocking pool, never on the io thread. It
// is called from several threads at once for different chunks, in any order.
using ChunkSink = std::function<ClientResult<void>(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

// get_manifest asks for the manifest of `key` and checks it: one that fails validate() fails with
// Protocol("invalid manifest from server: ...").
asio::awaitable<ClientResult<Manifest>> get_manifest(ClientPtr client, std::string key);

// fetch_chunk fetches one chunk on a stream of its own: its header must match `chunk`, its bytes
// are read into a buffer of `buffers`, verified and handed to `sink` on the blocking pool. It
// takes no chunk slot: the caller holds one.
asio::awaitable<ClientResult<void>> fetch_chunk(ClientPtr client, ChunkRef chunk,
                                                std::shared_ptr<ChunkBufferPool> buffers,
                                                std::shared_ptr<const ChunkSink> sink);

// download_object returns the manifest once every chunk has been verified and handed to `sink`. A
// manifest that fails validate() fails the download before any chunk is fetched.
asio::awaitable<ClientResult<Manifest>> download_object(ClientPtr client, std::string key, ChunkSink sink);

}  // namespace kelvo
