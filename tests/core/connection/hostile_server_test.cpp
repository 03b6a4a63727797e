// The client against a server that tries to wear it out: parallelism grants without limit,
// listings that never end, replies that never come. The client must keep its memory bounded and
// let its caller walk away, and what the caller walks away from must not stay alive.
#include "core/connection/kelvo_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/client/upload.h"
#include "tests/core/client/scripted.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// CountingSource hands out one-byte chunks and counts the reads, that is the chunk tasks that
// got as far as holding a buffer.
struct CountingSource : ChunkSource {
  std::atomic<int> reads{0};
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    ++reads;
    into[0] = static_cast<std::uint8_t>(offset);
    return {};
  }
};

// one_byte_chunks is a manifest of `count` distinct one-byte chunks.
Manifest one_byte_chunks(int count) {
  Manifest m;
  m.key = "ada/many";
  for (int i = 0; i < count; ++i)
    m.chunks.push_back({hash_chunk(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}), std::uint64_t(i), 1});
  m.size = static_cast<std::uint64_t>(count);
  return m;
}

// wait_for polls `done` for up to `bound`.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Abandonable is an operation started on the runtime that the test can give up on.
template <typename T>
struct Abandonable {
  asio::cancellation_signal cancel;
  std::future<T> result;

  explicit Abandonable(asio::awaitable<T> operation)
      : result(asio::co_spawn(net::io_executor(), std::move(operation),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future))) {}

  // abandon cancels the operation and waits for it to end; nothing when it did not end in time.
  std::optional<T> abandon() {
    asio::post(net::io_executor(), [this] { cancel.emit(asio::cancellation_type::terminal); });
    if (result.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return result.get();
  }
};

class HostileServerTest : public ScriptedTest {
 protected:
  bool committed() const {
    for (const Message& m : server->received())
      if (std::holds_alternative<msg::CommitManifest>(m)) return true;
    return false;
  }

  std::size_t received_count() const { return server->received().size(); }
};

// A grant up to MAX_CHUNK_TASKS is the number of chunk tasks running at once; a larger one is cut
// to MAX_CHUNK_TASKS, and all uploads of one connection share that many. The server here never
// acknowledges, so every task that started keeps its place.
TEST_F(HostileServerTest, ChunkTasksNeverExceedTheCap) {
  struct Case {
    std::uint16_t grant;
    int uploads;
    int running;
  };
  const Case cases[] = {
      {0, 1, 1},      {1, 1, 1},   {4, 1, 4},   {64, 1, 64},    {65, 1, 64},
      {65535, 1, 64}, {16, 2, 32}, {40, 2, 64}, {65535, 4, 64},
  };
  constexpr int CHUNKS = 100;
  const Manifest manifest = one_byte_chunks(CHUNKS);
  msg::Want want;
  for (const auto& c : manifest.chunks) want.hashes.push_back(c.hash);

  for (const Case& k : cases) {
    SCOPED_TRACE("grant " + std::to_string(k.grant) + ", uploads " + std::to_string(k.uploads));
    // Every upload offers the same manifest, so the replies fit whatever order the offers come in.
    ConnectionScript script{.control = signed_in(k.grant)};
    for (int u = 0; u < k.uploads; ++u) script.control.expect<msg::PutManifest>().reply(want);
    for (int i = 0; i < CHUNKS * k.uploads; ++i) script.chunk_streams.push_back(Script().receive_chunk().stall());
    auto client = session(std::move(script));
    ASSERT_TRUE(client);
    auto source = std::make_shared<CountingSource>();
    std::vector<std::unique_ptr<Abandonable<ClientResult<UploadSummary>>>> uploads;
    for (int u = 0; u < k.uploads; ++u)
      uploads.push_back(std::make_unique<Abandonable<ClientResult<UploadSummary>>>(
          upload_manifest(client, manifest, source, DurabilityClass::Cached)));

    wait_for([&] { return source->reads >= k.running; });
    std::this_thread::sleep_for(150ms);  // room for any task beyond the cap to show up
    EXPECT_EQ(source->reads, k.running);

    for (auto& upload : uploads) {
      auto ended = upload->abandon();
      ASSERT_TRUE(ended.has_value()) << "an abandoned upload did not end";
      EXPECT_FALSE(ended->has_value());
    }
    EXPECT_FALSE(committed());
    server = std::make_unique<ScriptedServer>(*pki);  // a fresh server for the next case
  }
}

// A listing whose pages keep coming, or a reply that never comes, holds the caller only as long
// as it wants: once it gives up, the operation ends at once, a control stream left waiting for a
// reply is closed with its connection, and nothing keeps the session alive.
TEST_F(HostileServerTest, EndlessOperationsCanBeAbandoned) {
  struct Case {
    const char* name;
    ConnectionScript script;
    std::function<asio::awaitable<KelvoResult<std::string>>(KelvoConnection::Ptr)> operation;
    std::size_t messages_before_giving_up;  // received by the server, Hello included
    bool reply_pending;  // abandoned while a reply is due on the control stream: the stream is out of step
  };
  Script endless_pages = signed_in();
  for (int i = 0; i < 5000; ++i)
    endless_pages.expect<msg::List>().reply(
        msg::ListOk{.keys = {"ada/k" + std::to_string(i)}, .cursor = "c" + std::to_string(i)});
  auto list = [](KelvoConnection::Ptr c) -> asio::awaitable<KelvoResult<std::string>> {
    auto keys = co_await c->list("ada/");
    if (!keys) co_return std::unexpected(keys.error());
    co_return std::to_string(keys->size()) + " keys";
  };
  auto rpc = [](KelvoConnection::Ptr c) { return c->list_bindings(); };
  const Manifest small = manifest_from_bytes("ada/f", 0, std::vector<std::uint8_t>(10, 1));
  const std::string dest = "/tmp/kelvo-hostile-download-" + std::to_string(::getpid());
  auto download = [dest](KelvoConnection::Ptr c) -> asio::awaitable<KelvoResult<std::string>> {
    auto size = co_await c->get_file("ada/f", dest, nullptr);
    if (!size) co_return std::unexpected(size.error());
    co_return std::to_string(*size);
  };
  Case cases[] = {
      {"listing without end", {.control = endless_pages}, list, 200, false},
      {"reply that never comes", {.control = signed_in().expect<msg::SelfRpc>().stall()}, rpc, 2, true},
      {"chunk that never comes",
       {.control = signed_in()
                       .expect<msg::Stat>()
                       .reply(msg::StatOk{.size = 10, .mtime = 0, .class_ = DurabilityClass::Cached})
                       .expect<msg::GetManifest>()
                       .reply(msg::ManifestOk{.manifest = small}),
        .chunk_streams = {Script().expect_any().stall()}},
       download,
       3,
       false},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    server = std::make_unique<ScriptedServer>(*pki);
    auto client = session(std::move(k.script));
    ASSERT_TRUE(client);
    std::weak_ptr<KelvoClient> watch = client;
    auto connection = std::make_shared<KelvoConnection>(std::move(client));

    Abandonable<KelvoResult<std::string>> running(k.operation(connection));
    ASSERT_TRUE(wait_for([&] { return received_count() >= k.messages_before_giving_up; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running.result.wait_for(0s), std::future_status::timeout) << "the operation ended by itself";
    auto ended = running.abandon();
    ASSERT_TRUE(ended.has_value()) << "the abandoned operation did not end";
    EXPECT_FALSE(ended->has_value());
    if (k.reply_pending) {
      EXPECT_TRUE(wait_for([&] { return connection->is_closed(); }));
    }

    connection.reset();
    EXPECT_TRUE(wait_for([&] { return watch.expired(); })) << "the session outlived its last holder";
  }
  std::filesystem::remove(dest);
}

}  // namespace
}  // namespace kelvo::test
