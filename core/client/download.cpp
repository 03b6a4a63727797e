/*
 * Fetches an object: its manifest first, then each chunk on a stream of its own through
 * run_chunk_tasks. Every chunk's header is checked on the io thread, and its bytes are read into a
 * pooled buffer. Hashing and the hand-off to the sink then run on the blocking pool. The buffer
 * pool and the sink are shared through shared_ptr by all fetches of one download.
 */
#include "core/client/download.h"

#include <asio/this_coro.hpp>

#include <memory>

#include "core/client/chunk_tasks.h"
#include "core/content/chunk_buffer.h"
#include "core/net/runtime.h"
#include "core/wire/chunk_header.h"

namespace kelvo {

// Fails on the first step that fails, in order: stream open, request send, finish, header read,
// header decode, header match, body read, then verification or the sink's own error.
asio::awaitable<ClientResult<void>> fetch_chunk(ClientPtr client, ChunkRef chunk,
                                                std::shared_ptr<ChunkBufferPool> buffers,
                                                std::shared_ptr<const ChunkSink> sink) {
  auto stream = co_await client->open_stream();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const Message request = msg::ChunkGet{chunk.hash};
  if (auto s = co_await send_message(*stream, request); !s)
    co_return std::unexpected(ClientError{std::move(s.error())});
  if (auto f = stream->finish(); !f) co_return std::unexpected(ClientError::stream(f.error()));

  std::array<std::uint8_t, CHUNK_HEADER_LEN> raw;
  if (auto r = co_await stream->read_exact(raw); !r) co_return std::unexpected(ClientError::stream(r.error()));
  auto header = decode_chunk_header(raw);
  if (!header) co_return std::unexpected(ClientError{NetError{NetError::Wire{std::move(header.error())}}});
  // A header naming another hash or length fails as Verify before any buffer is taken or any body
  // byte read.
  if (header->hash != chunk.hash || header->len != chunk.len)
    co_return std::unexpected(ClientError{ClientError::Verify{chunk.hash}});

  // The length is at most MAX_CHUNK_LEN here: decode_chunk_header refuses more.
  SharedChunk bytes = buffers->take(chunk.len);
  if (auto r = co_await stream->read_exact(bytes->bytes()); !r)
    co_return std::unexpected(ClientError::stream(r.error()));
  // The lambda holds copies of the chunk reference, the buffer handle and the sink pointer, so it
  // needs nothing else from this frame while it runs on the pool.
  auto verify_and_hand = [chunk, bytes, sink]() -> ClientResult<void> {
    if (!verify_chunk(chunk.hash, bytes->bytes())) return std::unexpected(ClientError{ClientError::Verify{chunk.hash}});
    return (*sink)(chunk.offset, bytes->bytes());
  };
  // Whatever the check or the sink returns becomes the fetch's result.
  co_return co_await net::run_blocking(verify_and_hand);
}

asio::awaitable<ClientResult<Manifest>> get_manifest(ClientPtr client, std::string key) {
  Message request = msg::GetManifest{std::move(key)};
  auto reply = co_await client->call(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto* ok = std::get_if<msg::ManifestOk>(&*reply);
  if (!ok) co_return std::unexpected(ClientError::unexpected(*reply));
  if (auto valid = validate(ok->manifest); !valid)
    co_return std::unexpected(ClientError::protocol("invalid manifest from server: " + to_string(valid.error())));
  co_return std::move(ok->manifest);
}

asio::awaitable<ClientResult<Manifest>> download_object(ClientPtr client, std::string key, ChunkSink sink) {
  // With throw_if_cancelled(false), a cancellation does not make the later co_await expressions
  // throw; the awaited operations report it instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto fetched = co_await get_manifest(client, std::move(key));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  Manifest manifest = std::move(*fetched);

  auto buffers = ChunkBufferPool::make();
  auto shared_sink = std::make_shared<const ChunkSink>(std::move(sink));
  // Capturing by reference is sound only because run_chunk_tasks is awaited right here, while
  // manifest, client, buffers and shared_sink are alive in this frame.
  ChunkTask fetch = [&](std::size_t i) { return fetch_chunk(client, manifest.chunks[i], buffers, shared_sink); };
  auto all_fetched =
      co_await run_chunk_tasks(*client, manifest.chunks.size(), KeepFailure::Lowest, "download task", fetch);
  if (!all_fetched) co_return std::unexpected(std::move(all_fetched.error()));
  co_return manifest;
}

}  // namespace kelvo
