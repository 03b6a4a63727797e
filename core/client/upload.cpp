/*
 * Uploads an object's content in three steps: upload_manifest offers the manifest, runs one
 * send_chunk task for each chunk the server wants through run_chunk_tasks, and sends the commit
 * only after every task has succeeded. Each send_chunk reads its byte range from the source on the
 * blocking pool into a pooled buffer. It then hands that buffer to send_bytes, which writes the
 * header and bytes on a fresh stream and waits for an acknowledgement naming the same hash.
 * put_chunk uses send_bytes for a single chunk. A shared atomic counter adds up the bytes the
 * concurrent tasks write.
 */
#include "core/client/upload.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "core/client/chunk_tasks.h"
#include "core/content/chunk_buffer.h"
#include "core/net/runtime.h"
#include "core/wire/chunk_header.h"

namespace kelvo {
namespace {

// send_bytes sends one chunk's header and bytes on a new stream and checks the acknowledgement.
// The bytes are lent to the stream, not copied: `owner` keeps them alive until the server has them.
asio::awaitable<ClientResult<void>> send_bytes(ClientPtr client, ChunkHash hash, std::shared_ptr<const void> owner,
                                               std::span<const std::uint8_t> bytes,
                                               std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  auto stream = co_await client->open_stream();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const auto header = encode_chunk_header(hash, bytes.size());
  if (auto w = co_await stream->write_all(header); !w) co_return std::unexpected(ClientError::stream(w.error()));
  if (auto w = co_await stream->write_shared(std::move(owner), bytes); !w)
    co_return std::unexpected(ClientError::stream(w.error()));
  if (auto f = stream->finish(); !f) co_return std::unexpected(ClientError::stream(f.error()));
  // The count grows once the bytes are written and the stream is finished, before the
  // acknowledgement is read; upload_manifest reads it only after every task has succeeded.
  if (sent) *sent += bytes.size();

  auto received = co_await recv_message(*stream);
  if (!received) co_return std::unexpected(ClientError{std::move(received.error())});
  // An empty message means the stream ended without a reply, which is reported as StreamClosed.
  if (!*received) co_return std::unexpected(ClientError{NetError{NetError::StreamClosed{}}});
  const Message& reply = **received;
  // An acknowledgement carrying a different hash is not accepted; it falls through to the
  // unexpected-reply error.
  if (auto* ack = std::get_if<msg::ChunkAck>(&reply); ack && ack->hash == hash) co_return ClientResult<void>{};
  if (auto* error = std::get_if<msg::Error>(&reply)) co_return std::unexpected(ClientError::server(*error));
  co_return std::unexpected(ClientError::unexpected(reply));
}

// send_chunk runs one chunk task: read the bytes into a pooled buffer, then send them.
asio::awaitable<ClientResult<void>> send_chunk(ClientPtr client, std::shared_ptr<ChunkSource> source, ChunkRef chunk,
                                               std::shared_ptr<ChunkBufferPool> buffers,
                                               std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  SharedChunk bytes = buffers->take(chunk.len);
  // The read writes straight into the pooled buffer through a span; `bytes` keeps that buffer
  // alive in this frame across the await.
  auto read = [source, offset = chunk.offset, into = bytes->bytes()] { return source->read(offset, into); };
  auto filled = co_await net::run_blocking(read);
  if (!filled) co_return std::unexpected(ClientError{ClientError::Io{std::move(filled.error())}});
  const std::span<const std::uint8_t> content = bytes->bytes();
  // `content` is taken before `bytes` is moved, so the span stays valid through the owner handed
  // to send_bytes.
  co_return co_await send_bytes(std::move(client), chunk.hash, std::move(bytes), content, std::move(sent));
}

}  // namespace

asio::awaitable<ClientResult<UploadSummary>> upload_manifest(ClientPtr client, Manifest manifest,
                                                             std::shared_ptr<ChunkSource> source,
                                                             DurabilityClass required) {
  // Cancellation does not throw at this coroutine's await points; a cancelled call comes back as
  // an error result instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  UploadSummary summary{.bytes_total = manifest.size,
                        .chunks_total = static_cast<std::uint32_t>(manifest.chunks.size())};
  // emplace keeps the first ChunkRef for a hash that repeats, so a chunk listed twice in the
  // manifest maps to one ref.
  std::unordered_map<ChunkHash, ChunkRef> index;
  for (const ChunkRef& chunk : manifest.chunks) index.emplace(chunk.hash, chunk);
  // The key is copied because the manifest is moved into the offer and the commit still needs the
  // key.
  const std::string key = manifest.key;

  Message offer = msg::PutManifest{std::move(manifest)};
  auto reply = co_await client->call(std::move(offer));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto* want = std::get_if<msg::Want>(&*reply);
  if (!want) co_return std::unexpected(ClientError::unexpected(*reply));

  // Every wanted chunk must be one of ours before any is sent.
  std::vector<ChunkRef> wanted;
  wanted.reserve(want->hashes.size());
  for (const ChunkHash& hash : want->hashes) {
    auto it = index.find(hash);
    if (it == index.end()) co_return std::unexpected(ClientError::protocol("server wants unknown " + hash.to_hex()));
    wanted.push_back(it->second);
  }
  // The count is of hashes asked for: a Want of {A, B} against a five-chunk manifest gives
  // chunks_sent 2 and chunks_total 5.
  summary.chunks_sent = static_cast<std::uint32_t>(wanted.size());

  auto buffers = ChunkBufferPool::make();
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The captures are by reference; `wanted`, `buffers` and `sent` live in this frame while
  // run_chunk_tasks is awaited. Each task receives its own copies of the shared pointers.
  ChunkTask send = [&](std::size_t i) { return send_chunk(client, source, wanted[i], buffers, sent); };
  auto all_sent = co_await run_chunk_tasks(*client, wanted.size(), KeepFailure::First, "upload task", send);
  // If any task fails, the upload returns here, before the commit is sent.
  if (!all_sent) co_return std::unexpected(std::move(all_sent.error()));

  Message commit = msg::CommitManifest{key, required};
  auto committed = co_await client->call(std::move(commit));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  auto* ack = std::get_if<msg::Ack>(&*committed);
  if (!ack) co_return std::unexpected(ClientError::unexpected(*committed));
  // This is read only after all tasks succeeded, so it equals the summed lengths of the wanted
  // chunks.
  summary.bytes_sent = *sent;
  summary.class_ = ack->class_;
  co_return summary;
}

asio::awaitable<ClientResult<void>> put_chunk(ClientPtr client, ChunkHash hash, SharedChunk bytes) {
  const std::span<const std::uint8_t> content = bytes->bytes();
  // No counter is passed, so nothing is tallied.
  co_return co_await send_bytes(std::move(client), hash, std::move(bytes), content, nullptr);
}

}  // namespace kelvo
