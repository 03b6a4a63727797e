// Operations, uploads and downloads against a scripted server: the failure tables and edge cases.
#include <gmock/gmock.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/client/files.h"
#include "core/client/operations.h"
#include "tests/core/client/scripted.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Builds n deterministic bytes. The i / 977 term matters because i * 7 alone repeats every 256
// bytes, which would make the 4 MiB chunks at offsets 0 and 4 MiB identical and give them the same
// hash. With seed 3, bytes 0 and 1 are 3 and 10, and byte 977 is (6839 + 3 + 1) mod 256 = 187.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 977);
  return v;
}

// Progress records every report.
struct Progress {
  // Guards calls, since reports may come from the runtime's threads rather than from the test
  // thread.
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // The sink captures this, so the Progress must outlive the operation it is handed to. Tests read
  // calls only after block_on has returned.
  ProgressSink sink() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex);
      calls.emplace_back(done, total);
    };
  }
};

using P = std::pair<std::uint64_t, std::uint64_t>;

// Adds a scratch directory per test on top of ScriptedTest's scripted server and client session.
class TransferTest : public ScriptedTest {
 protected:
  void SetUp() override {
    ScriptedTest::SetUp();
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a literal. A null return means no directory was made, and the test stops.
    char pattern[] = "/tmp/kelvo-transfer-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  // Removes the scratch directory along with every file that uploads read from and downloads wrote
  // into.
  void TearDown() override { fs::remove_all(dir); }

  // Creates or truncates dir/name. The temporary stream is flushed and closed at the end of the
  // statement, so the file is complete by the time the path is returned.
  fs::path write(const std::string& name, const std::vector<std::uint8_t>& content) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    return p;
  }

  // Reads the whole file as bytes; a file that cannot be opened reads as empty.
  static std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // True once any CommitManifest has reached the current server. This is how a test shows that a
  // failed upload never asked for its object to be published.
  bool committed() const {
    for (const Message& m : server->received())
      if (std::holds_alternative<msg::CommitManifest>(m)) return true;
    return false;
  }

  fs::path dir;
};

// list_all keeps asking with the cursor of the last reply until a reply carries none, and it joins
// the keys in page order. The empty page with cursor c2 must not end the listing.
TEST_F(TransferTest, ListFollowsCursors) {
  auto client = session({.control = signed_in()
                                        .expect(msg::List{.prefix = "ada/", .cursor = std::nullopt})
                                        .reply(msg::ListOk{.keys = {"ada/a", "ada/b"}, .cursor = "c1"})
                                        .expect(msg::List{.prefix = "ada/", .cursor = "c1"})
                                        .reply(msg::ListOk{.keys = {}, .cursor = "c2"})
                                        .expect(msg::List{.prefix = "ada/", .cursor = "c2"})
                                        .reply(msg::ListOk{.keys = {"ada/c"}, .cursor = std::nullopt})
                                        .expect(msg::List{.prefix = "", .cursor = std::nullopt})
                                        .reply(msg::ListOk{.keys = {}, .cursor = std::nullopt})});
  ASSERT_TRUE(client);
  auto keys = net::block_on(list_all(client, "ada/"));
  ASSERT_TRUE(keys.has_value()) << error_text(keys);
  EXPECT_THAT(*keys, ElementsAre("ada/a", "ada/b", "ada/c"));
  // An empty prefix still goes out as one request, and a first page with no cursor and no keys
  // gives an empty list.
  auto empty = net::block_on(list_all(client, ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  // No failures means every request matched its scripted expectation, in order.
  EXPECT_THAT(server->failures(), IsEmpty());
}

// A listing that comes back to where it was, strays from its prefix or goes beyond its limits ends
// with a protocol violation as soon as that shows, before another page is asked for. Each script
// closes the connection where a client that did not stop would ask on.
TEST_F(TransferTest, ListingStopsWhereTheServerMisleadsIt) {
  // Builds a script that answers one List per given page and then meets the next List by closing
  // the connection. A client that asks once too often therefore fails with a connection error
  // instead of the expected text.
  auto pages = [](std::vector<msg::ListOk> replies) {
    Script script = signed_in();
    for (msg::ListOk& reply : replies) script.expect<msg::List>().reply(std::move(reply));
    return std::move(script.expect<msg::List>().close_connection());
  };
  // The third page has no cursor, so these pages end the listing after three requests.
  const std::vector<msg::ListOk> three = {
      {.keys = {"ada/a"}, .cursor = "c1"}, {.keys = {"ada/b"}, .cursor = "c2"}, {.keys = {"ada/c"}}};
  // Three such keys make 1200 bytes against a limit of 1000, while two make 800, so the third page
  // is the one that goes past it.
  const std::string long_key = "ada/" + std::string(396, 'k');  // 400 bytes
  struct Case {
    const char* name;
    Script control;
    ListLimits limits;
    std::string text;  // "" for a listing that ends well
    // How many List requests the server must have seen, counting the one whose reply gave the
    // violation away.
    std::size_t requests;
  };
  const std::string ada = "protocol violation: listing of \"ada/\" ";
  // In the earlier-cursor case the replies carry c1, c2 and then c1 again, so the client fails on
  // the third reply after sending three requests. "ad" falls outside "ada/" by being shorter;
  // "adb/b" falls outside by differing within it.
  Case cases[] = {
      {"the cursor it was asked with",
       pages({{.keys = {"ada/a"}, .cursor = "c1"}, {.keys = {}, .cursor = "c1"}}),
       {},
       ada + "repeated a cursor",
       2},
      {"an earlier cursor",
       pages({{.keys = {"ada/a"}, .cursor = "c1"}, {.keys = {"ada/b"}, .cursor = "c2"}, {.keys = {}, .cursor = "c1"}}),
       {},
       ada + "repeated a cursor",
       3},
      {"a key shorter than the prefix",
       pages({{.keys = {"ada/a", "ad"}, .cursor = "c1"}}),
       {},
       ada + "returned a key outside it",
       1},
      {"a key beside the prefix",
       pages({{.keys = {"ada/a"}, .cursor = "c1"}, {.keys = {"adb/b"}, .cursor = "c2"}}),
       {},
       ada + "returned a key outside it",
       2},
      {"as many pages as allowed", pages(three), {.pages = 3}, "", 3},
      {"a page more than allowed", pages(three), {.pages = 2}, ada + "went on past 2 pages", 2},
      {"more bytes than allowed",
       pages({{.keys = {long_key}, .cursor = "c1"},
              {.keys = {long_key}, .cursor = "c2"},
              {.keys = {long_key}, .cursor = "c3"}}),
       {.bytes = 1000},
       ada + "went on past 1000 bytes",
       3},
  };
  // Each case needs a fresh server, installed before session() so that the new client is served by
  // it.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_unique<ScriptedServer>(*pki);
    auto client = session({.control = std::move(c.control)});
    ASSERT_TRUE(client);
    // With a page limit of 2, the second page's cursor c2 would need a third page, so the listing
    // fails after two requests. With a limit of 3, the third page has no cursor and ends the
    // listing well.
    auto keys = net::block_on(list_all(client, "ada/", c.limits));
    if (c.text.empty()) {
      // value_or turns a failed listing into an empty list, so it shows up as a mismatch rather
      // than an exception from dereferencing.
      EXPECT_THAT(keys.value_or(std::vector<std::string>{}), ElementsAre("ada/a", "ada/b", "ada/c"));
    } else {
      EXPECT_EQ(error_text(keys), c.text);
    }
    // Copied into a local so that both iterators below walk the same vector.
    const auto received = server->received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const Message& m) { return std::holds_alternative<msg::List>(m); }),
              c.requests);
  }
}

TEST_F(TransferTest, RenameCopiesTheManifestOrStopsWhenChunksAreLost) {
  Manifest source = manifest_from_bytes("ada/a", 1234, bytes_of(10, 1));
  source.content_type = "text/plain";
  source.expires_at = 99;
  // The copy differs from the source only in its key, so the scripted PutManifest checks that
  // content type, expiry and chunks carry over unchanged.
  Manifest copy = source;
  copy.key = "ada/b";
  // The script walks rename through four steps: read the source manifest, offer a copy under the
  // new key, commit it, then delete the old key. An empty Want means the server still holds every
  // chunk, and a Durable Ack to a Cached requirement is accepted. In the second rename the server
  // wants a chunk back, which ends the rename with nothing committed or deleted.
  auto client =
      session({.control = signed_in()
                              .expect(msg::GetManifest{.key = "ada/a"})
                              .reply(msg::ManifestOk{.manifest = source})
                              .expect(msg::PutManifest{.manifest = copy})
                              .reply(msg::Want{.hashes = {}})
                              .expect(msg::CommitManifest{.key = "ada/b", .required = DurabilityClass::Cached})
                              .reply(msg::Ack{.class_ = DurabilityClass::Durable})
                              .expect(msg::DeleteManifest{.key = "ada/a"})
                              .reply(msg::Ack{.class_ = DurabilityClass::Durable})
                              .expect(msg::GetManifest{.key = "ada/a"})
                              .reply(msg::ManifestOk{.manifest = source})
                              .expect<msg::PutManifest>()
                              .reply(msg::Want{.hashes = {source.chunks[0].hash}})
                              .expect(msg::Stat{.key = "after"})
                              .reply(msg::Error{.code = 404, .message = "no such key"})});
  ASSERT_TRUE(client);
  auto moved = net::block_on(rename(client, "ada/a", "ada/b"));
  EXPECT_TRUE(moved.has_value()) << error_text(moved);
  auto lost = net::block_on(rename(client, "ada/a", "ada/c"));
  EXPECT_EQ(error_text(lost), "protocol violation: server lost chunks mid-rename (I4 would refuse the commit)");
  // Neither a commit nor a delete followed: the next request on the stream is ours.
  EXPECT_EQ(error_text(net::block_on(stat(client, "after"))), "server error 404: no such key");
  EXPECT_THAT(server->failures(), IsEmpty());
}

// create_folder offers an empty manifest under the name plus a trailing slash and commits it with
// Cached required. An empty name becomes the key "/".
TEST_F(TransferTest, FolderMarkersAndReplyKinds) {
  auto client =
      session({.control = signed_in()
                              .expect<msg::PutManifest>()
                              .reply(msg::Want{.hashes = {}})
                              .expect(msg::CommitManifest{.key = "ada/f/", .required = DurabilityClass::Cached})
                              .reply(msg::Ack{.class_ = DurabilityClass::Cached})
                              .expect<msg::PutManifest>()
                              .reply(msg::Want{.hashes = {}})
                              .expect(msg::CommitManifest{.key = "/", .required = DurabilityClass::Cached})
                              .reply(msg::Ack{.class_ = DurabilityClass::Cached})
                              .expect(msg::DeleteManifest{.key = "x"})
                              .reply(msg::StatOk{.size = 1, .mtime = 2, .class_ = DurabilityClass::Wal})});
  ASSERT_TRUE(client);
  EXPECT_TRUE(net::block_on(create_folder(client, "ada/f")).has_value());
  EXPECT_TRUE(net::block_on(create_folder(client, "")).has_value());
  // A reply of the wrong kind to DeleteManifest is a protocol violation whose text shows that
  // reply in its debug form.
  EXPECT_EQ(error_text(net::block_on(delete_object(client, "x"))),
            "protocol violation: unexpected message: StatOk { size: 1, mtime: 2, class: Wal }");
  const auto received = server->received();
  ASSERT_GE(received.size(), 2u);
  // received[0] is the Hello, so index 1 is the first folder's PutManifest; the ASSERT_GE above
  // keeps the index in range.
  const auto& marker = std::get<msg::PutManifest>(received[1]).manifest;
  EXPECT_EQ(marker.key, "ada/f/");
  EXPECT_EQ(marker.size, 0u);
  EXPECT_TRUE(marker.chunks.empty());
  // The marker's mtime is a clock reading in Unix seconds rather than being left at 0.
  EXPECT_GT(marker.mtime, 1'700'000'000);
}

TEST_F(TransferTest, UploadSendsOnlyWantedChunks) {
  const auto content = bytes_of(10 << 20, 3);  // chunks of 4, 4 and 2 MiB
  // The manifest is built locally from the same bytes, so its hashes match the ones put_file will
  // offer.
  const Manifest m = manifest_from_bytes("ada/big", 0, content);
  // The server wants only the 2 MiB third chunk, so only one chunk stream carries data and the
  // other two chunks are skipped.
  auto client =
      session({.control = signed_in()
                              .expect<msg::PutManifest>()
                              .reply(msg::Want{.hashes = {m.chunks[2].hash}})
                              .expect(msg::CommitManifest{.key = "ada/big", .required = DurabilityClass::Cached})
                              .reply(msg::Ack{.class_ = DurabilityClass::Wal})});
  ASSERT_TRUE(client);
  Progress progress;
  auto summary = net::block_on(put_file(client, write("big", content).string(), "ada/big", progress.sink()));
  ASSERT_TRUE(summary.has_value()) << error_text(summary);
  // bytes_total and chunks_total count the whole file, while bytes_sent and chunks_sent count only
  // the wanted chunk. class_ is Wal, taken from the commit's Ack rather than from the required
  // Cached.
  EXPECT_EQ(*summary, (UploadSummary{.bytes_total = 10 << 20,
                                     .bytes_sent = 2 << 20,
                                     .chunks_total = 3,
                                     .chunks_sent = 1,
                                     .class_ = DurabilityClass::Wal}));
  // There is one report per chunk sent, carrying the bytes sent so far: (2 MiB, 10 MiB). A final
  // (total, total) follows once the upload is done.
  EXPECT_EQ(progress.calls, (std::vector<P>{{2 << 20, 10 << 20}, {10 << 20, 10 << 20}}));
  // uploads() holds the chunks the server received, here only the wanted one.
  EXPECT_EQ(server->uploads().size(), 1u);
  EXPECT_THAT(server->failures(), IsEmpty());
}

// When nothing is wanted, whether because every chunk is already held or because the file is
// empty, no chunk stream is opened.
TEST_F(TransferTest, UploadOfHeldOrEmptyContentOpensNoChunkStream) {
  const auto content = bytes_of(5000, 4);
  auto client = session({.control = signed_in()
                                        .expect<msg::PutManifest>()
                                        .reply(msg::Want{.hashes = {}})
                                        .expect<msg::CommitManifest>()
                                        .reply(msg::Ack{.class_ = DurabilityClass::Durable})
                                        .expect<msg::PutManifest>()
                                        .reply(msg::Want{.hashes = {}})
                                        .expect<msg::CommitManifest>()
                                        .reply(msg::Ack{.class_ = DurabilityClass::Durable})});
  ASSERT_TRUE(client);
  // Each pair is copied, so data stays valid for the write below.
  for (auto [name, data] : {std::pair{"held", content}, std::pair{"empty", std::vector<std::uint8_t>{}}}) {
    Progress progress;
    auto summary =
        net::block_on(put_file(client, write(name, data).string(), std::string("ada/") + name, progress.sink()));
    ASSERT_TRUE(summary.has_value()) << error_text(summary);
    EXPECT_EQ(summary->bytes_sent, 0u);
    EXPECT_EQ(summary->chunks_sent, 0u);
    // The only report is the final (size, size): (5000, 5000) for held content and (0, 0) for the
    // empty file.
    EXPECT_EQ(progress.calls, (std::vector<P>{{data.size(), data.size()}})) << name;
  }
  EXPECT_TRUE(server->uploads().empty());
}

TEST_F(TransferTest, UploadFailures) {
  // 9 MiB splits into chunks of 4, 4 and 1 MiB.
  const auto content = bytes_of(9 << 20, 5);
  const Manifest m = manifest_from_bytes("ada/f", 0, content);
  // A hash of bytes that are not in the file, so it matches no chunk of the manifest.
  ChunkHash stranger = hash_chunk(bytes_of(3, 9));
  auto want_all = msg::Want{.hashes = {m.chunks[0].hash, m.chunks[1].hash, m.chunks[2].hash}};
  struct Case {
    const char* name;
    ConnectionScript script;
    std::string text;
  };
  // The first two cases fail on the Want or the refusal itself, before any chunk is read. In the
  // reset case, parallelism 4 lets all three chunk streams run at once. One stream is reset with
  // code 9 while the other two stall for 300 ms before acknowledging, so the upload fails while
  // chunks are still being sent. A chunk stream that finishes without an answer fails as "stream
  // closed".
  Case cases[] = {
      {"unknown hash",
       {.control = signed_in().expect<msg::PutManifest>().reply(msg::Want{.hashes = {stranger}})},
       "protocol violation: server wants unknown " + stranger.to_hex()},
      {"refused manifest",
       {.control = signed_in().expect<msg::PutManifest>().reply(msg::Error{.code = 400, .message = "bad manifest"})},
       "server error 400: bad manifest"},
      {"ack for another hash",
       {.control = signed_in().expect<msg::PutManifest>().reply(msg::Want{.hashes = {m.chunks[0].hash}}),
        .chunk_streams = {Script()
                              .receive_chunk()
                              .reply(msg::ChunkAck{.hash = stranger, .class_ = DurabilityClass::Durable})
                              .finish()}},
       "protocol violation: unexpected message: ChunkAck { hash: " + debug_string(stranger) + ", class: Durable }"},
      {"chunk refused",
       {.control = signed_in().expect<msg::PutManifest>().reply(msg::Want{.hashes = {m.chunks[0].hash}}),
        .chunk_streams =
            {Script().receive_chunk().reply(msg::Error{.code = 400, .message = "hash mismatch"}).finish()}},
       "server error 400: hash mismatch"},
      {"one chunk stream reset while others send",
       {.control = signed_in(4).expect<msg::PutManifest>().reply(want_all),
        .chunk_streams = {Script().reset(9), Script().receive_chunk().stall(std::chrono::milliseconds(300)).ack_chunk(),
                          Script().receive_chunk().stall(std::chrono::milliseconds(300)).ack_chunk()}},
       "i/o: "},
      {"chunk stream finished without an answer",
       {.control = signed_in().expect<msg::PutManifest>().reply(msg::Want{.hashes = {m.chunks[0].hash}}),
        .chunk_streams = {Script().receive_chunk().finish()}},
       "stream closed"},
      {"refused commit",
       {.control =
            signed_in()
                .expect<msg::PutManifest>()
                .reply(msg::Want{.hashes = {}})
                .expect<msg::CommitManifest>()
                .reply(msg::Error{.code = 422, .message = "missing chunks"})},
       "server error 422: missing chunks"},
  };
  // One local file serves every case.
  const auto local = write("f", content);
  for (Case& c : cases) {
    auto client = session(std::move(c.script));
    ASSERT_TRUE(client) << c.name;
    auto summary = net::block_on(put_file(client, local.string(), "ada/f", nullptr));
    // StartsWith lets the reset case's message vary after its "i/o: " prefix.
    EXPECT_THAT(error_text(summary), StartsWith(c.text)) << c.name;
    // Only the refused-commit case reaches CommitManifest; every other failure must stop before a
    // commit is asked for.
    if (std::string(c.name) != "refused commit") {
      EXPECT_FALSE(committed()) << c.name;
    }
  }
}

// The script expects nothing after sign-in. The error is the system's text for a missing file
// behind an "i/o: " prefix.
TEST_F(TransferTest, UploadOfAMissingFileIsAnIoError) {
  auto client = session({.control = signed_in()});
  ASSERT_TRUE(client);
  auto summary = net::block_on(put_file(client, (dir / "absent").string(), "ada/x", nullptr));
  EXPECT_EQ(error_text(summary), "i/o: No such file or directory");
}

// A source that fails, as a file that shrank after its manifest was built does.
struct ShrunkSource : ChunkSource {
  // Every read fails with the text that a short read gives, whatever the offset.
  std::expected<void, std::string> read(std::uint64_t, std::span<std::uint8_t>) override {
    return std::unexpected(std::string("failed to fill whole buffer"));
  }
};

TEST_F(TransferTest, ShrunkSourceFailsWithoutCommit) {
  // 100 bytes make a single chunk.
  const Manifest m = manifest_from_bytes("ada/f", 0, bytes_of(100, 1));
  auto client =
      session({.control = signed_in().expect<msg::PutManifest>().reply(msg::Want{.hashes = {m.chunks[0].hash}})});
  ASSERT_TRUE(client);
  // upload_manifest takes the manifest and a source directly, so the source can fail after the
  // server has asked for the chunk.
  auto summary = net::block_on(upload_manifest(client, m, std::make_shared<ShrunkSource>(), DurabilityClass::Cached));
  // The source's text comes back behind the "i/o: " prefix, and no CommitManifest follows.
  EXPECT_EQ(error_text(summary), "i/o: failed to fill whole buffer");
  EXPECT_FALSE(committed());
}

// CountingSource hands out 1-byte chunks and counts the buffers alive in chunk tasks.
struct CountingSource : ChunkSource {
  // Atomic because chunk tasks may call read concurrently.
  std::atomic<int> reads{0};
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    ++reads;
    // Writing the offset's low byte gives each one-byte chunk the byte its manifest hash was made
    // from: chunk i holds byte i.
    into[0] = static_cast<std::uint8_t>(offset);
    return {};
  }
};

// However much parallelism a server grants, at most MAX_CHUNK_TASKS chunks are in flight; an
// upload abandoned meanwhile stops them all and commits nothing.
TEST_F(TransferTest, ChunkTasksAreCappedAndAbandonedUploadsCommitNothing) {
  Manifest m;
  m.key = "ada/many";
  // 100 one-byte chunks at offsets 0 to 99. Since i < 256, every chunk holds a different byte and
  // so has a different hash.
  for (int i = 0; i < 100; ++i)
    m.chunks.push_back({hash_chunk(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}), std::uint64_t(i), 1});
  m.size = 100;
  msg::Want want;
  for (const auto& c : m.chunks) want.hashes.push_back(c.hash);
  // The grant of 1000 is far above MAX_CHUNK_TASKS, so any cap the test sees comes from the
  // client.
  ConnectionScript script{.control = signed_in(1000).expect<msg::PutManifest>().reply(want)};
  // Every chunk stream takes its chunk and never acknowledges it, so each task that has read keeps
  // its place.
  for (int i = 0; i < 100; ++i) script.chunk_streams.push_back(Script().receive_chunk().stall());
  auto client = session(std::move(script));
  ASSERT_TRUE(client);
  auto source = std::make_shared<CountingSource>();
  asio::cancellation_signal cancel;
  // co_spawn with a bound cancellation slot and use_future lets the test thread start the upload
  // and cancel it later.
  auto upload = asio::co_spawn(net::io_executor(), upload_manifest(client, m, source, DurabilityClass::Cached),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Waits up to 300 × 10 ms = 3 s for the cap to fill. The 100 ms sleep after it gives any task
  // beyond the cap time to read.
  for (int i = 0; i < 300 && source->reads < MAX_CHUNK_TASKS; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(source->reads, MAX_CHUNK_TASKS);
  // The signal is emitted on the runtime's executor rather than from the test thread, where the
  // operation it cancels is running.
  asio::post(net::io_executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The 10 s bound turns a hung cancellation into a failure instead of a stuck test.
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(upload.get().has_value());
  EXPECT_FALSE(committed());
}

// With one chunk in flight the reports follow the manifest; with several, chunks land in any
// order, yet every report grows, one per chunk, and the last two are (size, size).
TEST_F(TransferTest, DownloadWritesVerifiedChunksAndReportsProgress) {
  // 9 MiB gives chunks of 4, 4 and 1 MiB.
  const auto content = bytes_of(9 << 20, 6);
  const Manifest m = manifest_from_bytes("ada/nine", 0, content);
  // The server is given each chunk's bytes to serve on request.
  for (const auto& c : m.chunks)
    server->add_chunk(std::vector<std::uint8_t>(content.begin() + c.offset, content.begin() + c.offset + c.len));
  // The empty object's manifest has no chunks.
  Manifest empty = manifest_from_bytes("ada/empty", 0, {});
  const std::uint64_t t = 9 << 20;
  // Parallelism 1 fetches chunks one at a time, while 16 lets all three run at once.
  for (std::uint16_t parallelism : {1, 16}) {
    auto client =
        session({.control = signed_in(parallelism)
                                .expect(msg::Stat{.key = "ada/nine"})
                                .reply(msg::StatOk{.size = 9 << 20, .mtime = 0, .class_ = DurabilityClass::Durable})
                                .expect(msg::GetManifest{.key = "ada/nine"})
                                .reply(msg::ManifestOk{.manifest = m})
                                .expect(msg::Stat{.key = "ada/empty"})
                                .reply(msg::StatOk{.size = 0, .mtime = 0, .class_ = DurabilityClass::Durable})
                                .expect(msg::GetManifest{.key = "ada/empty"})
                                .reply(msg::ManifestOk{.manifest = empty})});
    ASSERT_TRUE(client);
    Progress progress;
    // Pre-filled with 12 MiB, more than the object. A download that only overwrote bytes would
    // leave a 3 MiB tail and fail the comparison below.
    const fs::path dest = write("dest", bytes_of(12 << 20, 1));  // longer than the object
    auto size = net::block_on(get_file(client, "ada/nine", dest.string(), progress.sink()));
    ASSERT_TRUE(size.has_value()) << error_text(size);
    EXPECT_EQ(*size, 9u << 20);
    EXPECT_EQ(read(dest), content);
    if (parallelism == 1) {
      // There is one report per chunk written, carrying the bytes done so far: 4, 8 and 9 MiB. A
      // final (t, t) follows when the download completes.
      EXPECT_EQ(progress.calls, (std::vector<P>{{4 << 20, t}, {8 << 20, t}, {t, t}, {t, t}}));
    } else {
      ASSERT_EQ(progress.calls.size(), 4u);
      // Checks calls[0] < calls[1] < calls[2].
      for (std::size_t i = 1; i < 3; ++i) EXPECT_LT(progress.calls[i - 1].first, progress.calls[i].first);
      EXPECT_EQ(progress.calls[2], P(t, t));
      EXPECT_EQ(progress.calls[3], P(t, t));
    }

    Progress none;
    // An empty object still creates a zero-byte file and reports (0, 0) once.
    auto zero = net::block_on(get_file(client, "ada/empty", (dir / "zero").string(), none.sink()));
    ASSERT_TRUE(zero.has_value()) << error_text(zero);
    EXPECT_EQ(*zero, 0u);
    EXPECT_TRUE(fs::exists(dir / "zero"));
    EXPECT_EQ(fs::file_size(dir / "zero"), 0u);
    EXPECT_EQ(none.calls, (std::vector<P>{{0, 0}}));
  }
}

// A download takes the permissions of the file it replaces, but never its set-user-ID,
// set-group-ID or sticky bit: those belonged to the old program, not to the object's bytes.
TEST_F(TransferTest, DownloadKeepsTheReplacedPermissionsButNoSpecialBits) {
  const auto content = bytes_of(10, 2);
  const Manifest m = manifest_from_bytes("ada/tool", 0, content);
  // A single 10-byte chunk, stored once and served to every case.
  server->add_chunk(content);
  struct Case {
    mode_t before;
    mode_t after;
  };
  // Each case keeps the permission bits and drops the special ones. For example, 04755 loses
  // set-user-ID and becomes 0755, 06777 loses both set-ID bits, and 01755 loses the sticky bit.
  const Case cases[] = {{0640, 0640}, {04755, 0755}, {02750, 0750}, {06777, 0777}, {01755, 0755}};
  ConnectionScript script{.control = signed_in()};
  // One Stat and GetManifest exchange per case on the same connection, in the order the cases run.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    script.control.expect<msg::Stat>()
        .reply(msg::StatOk{.size = content.size(), .mtime = 0, .class_ = DurabilityClass::Durable})
        .expect<msg::GetManifest>()
        .reply(msg::ManifestOk{.manifest = m});
  auto client = session(std::move(script));
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << std::oct << c.before);
    // Rewrites the destination with "old" so each case replaces an existing file. The chmod then
    // sets the mode the download must take over.
    const fs::path dest = write("tool", {'o', 'l', 'd'});
    ASSERT_EQ(::chmod(dest.c_str(), c.before), 0);
    auto size = net::block_on(get_file(client, "ada/tool", dest.string(), nullptr));
    ASSERT_TRUE(size.has_value()) << error_text(size);
    EXPECT_EQ(read(dest), content);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

TEST_F(TransferTest, DownloadFailuresLeaveTheDestinationUntouched) {
  const auto content = bytes_of(5 << 20, 7);
  const Manifest m = manifest_from_bytes("ada/f", 0, content);
  // With 5 MiB of content, the first chunk is CHUNK_SIZE bytes and the second holds the remaining
  // bytes.
  const std::vector<std::uint8_t> first(content.begin(), content.begin() + CHUNK_SIZE);
  const std::vector<std::uint8_t> second(content.begin() + CHUNK_SIZE, content.end());
  auto altered = second;
  // One flipped bit is enough for the second chunk's bytes to miss its hash.
  altered[10] ^= 0x01;
  auto altered_first = first;
  altered_first[3] ^= 0x80;
  Manifest gap = m;
  // Moving the second chunk to CHUNK_SIZE + 1 leaves a one-byte hole, and the size grows to match
  // the new end. The expected text shows that the hole is what gets reported.
  gap.chunks[1].offset += 1;
  gap.size += 1;
  Manifest short_sum = m;
  // The chunks stay contiguous, but the size claims one byte more than their lengths add up to.
  short_sum.size += 1;
  auto stat_ok = msg::StatOk{.size = content.size(), .mtime = 0, .class_ = DurabilityClass::Durable};
  auto with = [&](const Manifest& manifest) {
    return signed_in().expect<msg::Stat>().reply(stat_ok).expect<msg::GetManifest>().reply(
        msg::ManifestOk{.manifest = manifest});
  };
  // A chunk stream that waits for the ChunkGet and for the end of the client's side, then sends a
  // header naming h with body b and finishes.
  auto serves = [](const ChunkHash& h, const std::vector<std::uint8_t>& b) {
    return Script().expect<msg::ChunkGet>().expect_end().send_chunk(h, b).finish();
  };
  // A header naming another hash fails verification even when the body is right. The error names
  // the hash the client asked for.
  const std::string verify = "chunk verification failed for " + m.chunks[1].hash.to_hex() + " (I5)";
  const std::string verify_first = "chunk verification failed for " + m.chunks[0].hash.to_hex() + " (I5)";
  // slowly_serves answers after the next chunk's stream has already failed.
  auto slowly_serves = [](const ChunkHash& h, const std::vector<std::uint8_t>& b) {
    return Script()
        .expect<msg::ChunkGet>()
        .expect_end()
        .stall(std::chrono::milliseconds(300))
        .send_chunk(h, b)
        .finish();
  };
  // Ends the stream without sending any chunk, but only after the second chunk's stream has
  // failed.
  auto slowly_ends = Script().expect<msg::ChunkGet>().expect_end().stall(std::chrono::milliseconds(300)).finish();
  struct Case {
    const char* name;
    ConnectionScript script;
    std::string text;
  };
  // An unknown key fails at the Stat, and the manifest cases fail before any chunk stream opens.
  Case cases[] = {
      {"unknown key",
       {.control = signed_in().expect<msg::Stat>().reply(msg::Error{.code = 404, .message = "no such key"})},
       "server error 404: no such key"},
      {"gap",
       {.control = with(gap)},
       "protocol violation: invalid manifest from server: chunk at offset " + std::to_string(CHUNK_SIZE + 1) +
           " is not contiguous (expected offset " + std::to_string(CHUNK_SIZE) + ")"},
      {"short sum",
       {.control = with(short_sum)},
       "protocol violation: invalid manifest from server: manifest size " + std::to_string(content.size() + 1) +
           " does not match chunk lengths sum " + std::to_string(content.size())},
      {"altered content",
       {.control = with(m), .chunk_streams = {serves(m.chunks[0].hash, first), serves(m.chunks[1].hash, altered)}},
       verify},
      {"other hash in the header",
       {.control = with(m), .chunk_streams = {serves(m.chunks[0].hash, first), serves(m.chunks[0].hash, second)}},
       verify},
      {"nothing sent",
       {.control = with(m), .chunk_streams = {Script().expect<msg::ChunkGet>().expect_end().finish()}},
       "i/o: stream finished early (0 bytes read)"},
      // Several chunks in flight: the failure reported is the first chunk's, whichever came first.
      {"first chunk altered, after the second failed",
       {.control = with(m),
        .chunk_streams = {slowly_serves(m.chunks[0].hash, altered_first),
                          Script().expect<msg::ChunkGet>().expect_end().finish()}},
       verify_first},
      {"first chunk cut short, after the second failed",
       {.control = with(m), .chunk_streams = {slowly_ends, serves(m.chunks[1].hash, altered)}},
       "i/o: stream finished early (0 bytes read)"},
  };
  // The destination's content "old" must survive every failure.
  const fs::path dest = write("keep", {'o', 'l', 'd'});
  for (Case& c : cases) {
    auto client = session(std::move(c.script));
    ASSERT_TRUE(client) << c.name;
    auto size = net::block_on(get_file(client, "ada/f", dest.string(), nullptr));
    EXPECT_EQ(error_text(size), c.text) << c.name;
    EXPECT_EQ(read(dest), (std::vector<std::uint8_t>{'o', 'l', 'd'})) << c.name;
    // Only "keep" remains in the directory, so a failed download leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << c.name << ": no temporary file left";
  }
}

}  // namespace
}  // namespace kelvo::test
