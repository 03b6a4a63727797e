// The download's chunk loop: fetch the manifest, check it, then fetch the chunks one after
// another, each on a stream of its own, and verify every chunk before handing it on.
//
//   auto manifest = co_await download_object(client, "alice/a.bin",
//                                            [&](std::uint64_t offset, std::span<const std::uint8_t> bytes)
//                                                -> ClientResult<void> { ...write at offset... });
//
// The sink runs on the blocking pool, never on the io thread, and only ever sees verified bytes.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <span>

#include "core/client/operations.h"
#include "core/content/manifest.h"

namespace kelvo {

using ChunkSink = std::function<ClientResult<void>(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

// download_object returns the manifest once every chunk has been verified and handed to `sink`. A
// manifest that fails validate() fails the download before any chunk is fetched.
asio::awaitable<ClientResult<Manifest>> download_object(ClientPtr client, std::string key, ChunkSink sink);

}  // namespace kelvo
