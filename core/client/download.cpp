#include "core/client/download.h"

#include <memory>

#include "core/net/runtime.h"
#include "core/wire/chunk_header.h"

namespace kelvo {
namespace {

// fetch_chunk asks for one chunk on a new stream and returns its bytes once the header matches
// the manifest's entry; the content itself is verified by the caller, off the io thread.
asio::awaitable<ClientResult<std::vector<std::uint8_t>>> fetch_chunk(const ClientPtr& client, const ChunkRef& chunk) {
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
  if (header->hash != chunk.hash || header->len != chunk.len)
    co_return std::unexpected(ClientError{ClientError::Verify{chunk.hash}});

  // The length is at most MAX_CHUNK_LEN here: decode_chunk_header refuses more.
  std::vector<std::uint8_t> bytes(chunk.len);
  if (auto r = co_await stream->read_exact(bytes); !r) co_return std::unexpected(ClientError::stream(r.error()));
  co_return bytes;
}

}  // namespace

asio::awaitable<ClientResult<Manifest>> download_object(ClientPtr client, std::string key, ChunkSink sink) {
  Message request = msg::GetManifest{std::move(key)};
  auto reply = co_await client->call(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto* ok = std::get_if<msg::ManifestOk>(&*reply);
  if (!ok) co_return std::unexpected(ClientError::unexpected(*reply));
  Manifest manifest = std::move(ok->manifest);
  if (auto valid = validate(manifest); !valid)
    co_return std::unexpected(ClientError::protocol("invalid manifest from server: " + to_string(valid.error())));

  for (const ChunkRef& chunk : manifest.chunks) {
    auto bytes = co_await fetch_chunk(client, chunk);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto verify_and_hand = [&chunk, &bytes, &sink]() -> ClientResult<void> {
      if (!verify_chunk(chunk.hash, *bytes)) return std::unexpected(ClientError{ClientError::Verify{chunk.hash}});
      return sink(chunk.offset, *bytes);
    };
    auto handed = co_await net::run_blocking(verify_and_hand);
    if (!handed) co_return std::unexpected(std::move(handed.error()));
  }
  co_return manifest;
}

}  // namespace kelvo
