#include "core/client/upload.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <unordered_map>

#include "core/net/runtime.h"
#include "core/wire/chunk_header.h"

namespace kelvo {
namespace {

// send_chunk runs one chunk task: read the bytes, send header and content on a new stream, and
// check the acknowledgement. `permit` (the upload's) and a slot of the connection are held until
// the task ends.
asio::awaitable<ClientResult<void>> send_chunk(ClientPtr client, std::shared_ptr<ChunkSource> source, ChunkRef chunk,
                                               AsyncSemaphore::Permit permit,
                                               std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  (void)permit;
  auto slot = co_await client->chunk_slot();
  if (!slot) co_return std::unexpected(ClientError::protocol("upload task: cancelled"));
  auto read = [source, chunk] { return source->read(chunk.offset, chunk.len); };
  auto bytes = co_await net::run_blocking(read);
  if (!bytes) co_return std::unexpected(ClientError{ClientError::Io{std::move(bytes.error())}});

  auto stream = co_await client->open_stream();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const auto header = encode_chunk_header(chunk.hash, chunk.len);
  if (auto w = co_await stream->write_all(header); !w) co_return std::unexpected(ClientError::stream(w.error()));
  if (auto w = co_await stream->write_all(*bytes); !w) co_return std::unexpected(ClientError::stream(w.error()));
  if (auto f = stream->finish(); !f) co_return std::unexpected(ClientError::stream(f.error()));
  *sent += chunk.len;
  bytes->clear();
  bytes->shrink_to_fit();

  auto received = co_await recv_message(*stream);
  if (!received) co_return std::unexpected(ClientError{std::move(received.error())});
  if (!*received) co_return std::unexpected(ClientError{NetError{NetError::StreamClosed{}}});
  const Message& reply = **received;
  if (auto* ack = std::get_if<msg::ChunkAck>(&reply); ack && ack->hash == chunk.hash) co_return ClientResult<void>{};
  if (auto* error = std::get_if<msg::Error>(&reply)) co_return std::unexpected(ClientError::server(*error));
  co_return std::unexpected(ClientError::unexpected(reply));
}

// ChunkTasks runs the chunk tasks of one upload and collects their outcomes in completion
// order. Every task can be cancelled; `finish` waits until none is left running.
class ChunkTasks {
 public:
  explicit ChunkTasks(const asio::any_io_executor& executor, std::size_t capacity)
      : executor_(executor), done_(executor, capacity) {}

  void start(asio::awaitable<ClientResult<void>> task) {
    auto& signal = signals_.emplace_back();
    ++running_;
    asio::co_spawn(
        executor_, std::move(task),
        asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr fault, ClientResult<void> result) {
          if (fault) result = std::unexpected(ClientError::protocol("upload task: " + describe(fault)));
          record(std::move(result));
        }));
  }

  // take_finished records the outcomes that arrived without waiting.
  void take_finished() {
    while (done_.try_receive([this](asio::error_code, ClientResult<void> r) { settle(std::move(r)); })) {
    }
  }

  // finish waits for every task; after a failure the rest are cancelled first.
  asio::awaitable<void> finish() {
    while (running_ > 0) {
      if (failure_) cancel_all();
      auto [ec, result] = co_await done_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        // The upload itself was abandoned: stop the tasks, then keep waiting for them.
        abandon();
        co_await asio::this_coro::reset_cancellation_state();
        continue;
      }
      settle(std::move(result));
    }
  }

  // abandon stops the upload: the running tasks are cancelled by `finish`.
  void abandon() {
    if (!failure_) failure_ = ClientError::protocol("upload task: cancelled");
  }

  bool failed() const { return failure_.has_value(); }
  ClientError failure() const { return *failure_; }

 private:
  static std::string describe(std::exception_ptr fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown fault";
    }
  }

  void record(ClientResult<void> result) {
    if (!done_.try_send(asio::error_code{}, std::move(result))) std::terminate();  // capacity covers every task
  }

  void settle(ClientResult<void> result) {
    --running_;
    if (!result && !failure_) failure_ = std::move(result.error());
  }

  void cancel_all() {
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& signal : signals_) signal.emit(asio::cancellation_type::terminal);
  }

  asio::any_io_executor executor_;
  asio::experimental::channel<void(asio::error_code, ClientResult<void>)> done_;
  std::list<asio::cancellation_signal> signals_;  // stable addresses for the bound slots
  std::size_t running_ = 0;
  std::optional<ClientError> failure_;
  bool cancelled_ = false;
};

}  // namespace

asio::awaitable<ClientResult<UploadSummary>> upload_manifest(ClientPtr client, Manifest manifest,
                                                             std::shared_ptr<ChunkSource> source,
                                                             DurabilityClass required) {
  co_await asio::this_coro::throw_if_cancelled(false);
  UploadSummary summary{.bytes_total = manifest.size,
                        .chunks_total = static_cast<std::uint32_t>(manifest.chunks.size())};
  std::unordered_map<ChunkHash, ChunkRef> index;
  for (const ChunkRef& chunk : manifest.chunks) index.emplace(chunk.hash, chunk);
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
  summary.chunks_sent = static_cast<std::uint32_t>(wanted.size());

  auto executor = co_await asio::this_coro::executor;
  AsyncSemaphore slots(executor, std::min(client->parallelism(), MAX_CHUNK_TASKS));
  ChunkTasks tasks(executor, wanted.size());
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (const ChunkRef& chunk : wanted) {
    auto permit = co_await slots.acquire();
    if (!permit) tasks.abandon();
    tasks.take_finished();
    if (tasks.failed()) break;
    tasks.start(send_chunk(client, source, chunk, std::move(*permit), sent));
  }
  co_await tasks.finish();
  if (tasks.failed()) co_return std::unexpected(tasks.failure());
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(ClientError::protocol("upload task: cancelled"));

  Message commit = msg::CommitManifest{key, required};
  auto committed = co_await client->call(std::move(commit));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  auto* ack = std::get_if<msg::Ack>(&*committed);
  if (!ack) co_return std::unexpected(ClientError::unexpected(*committed));
  summary.bytes_sent = *sent;
  summary.class_ = ack->class_;
  co_return summary;
}

}  // namespace kelvo
