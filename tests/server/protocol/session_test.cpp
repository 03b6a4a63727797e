// Hostile clients against a real server: random and malformed frames, unknown variants, huge
// counts and lengths, chunk headers that lie, a flood of streams, garbage before Hello. Each gets
// an Error reply, a reset stream or a closed connection, nothing is stored that should not be,
// and a well-behaved KelvoConnection on another connection keeps working all along.
#include "server/protocol/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "core/client/client.h"
#include "core/net/message_stream.h"
#include "core/wire/chunk_header.h"
#include "core/wire/frame.h"
#include "tests/support/raw_session.h"
#include "tests/support/reference_server.h"
#include "tests/support/stored_chunks.h"
#include "tests/support/stream_server.h"
#include "tests/support/test_content.h"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::Not;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;
using kelvo::testing::dial;
using kelvo::testing::framed;
using kelvo::testing::on_new_stream;
using kelvo::testing::outcome;
using kelvo::testing::prefixed;
using kelvo::testing::RawSession;
using kelvo::testing::send_and_read;
using kelvo::testing::signed_in;

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// GoodClient uploads and downloads small files in a loop on its own connection while a test
// attacks the server, and keeps every failure.
class GoodClient {
 public:
  // Shared with HostileClientTest::SetUp, which creates the "good" account with this same password
  // before the client signs in.
  static constexpr const char* PASSWORD = "good password";

  // The thread starts in the constructor, so the "good" account must already exist. first_content
  // uses a fixed seed, and round 0 uploads it, so tests can hash and reference a chunk this client
  // owns.
  GoodClient(kelvo::testing::ReferenceServer& server, fs::path dir) : server_(server), dir_(std::move(dir)) {
    first_content = kelvo::testing::random_bytes(20000, 1);
    thread_ = std::thread([this] { run(); });
  }
  ~GoodClient() { stop(); }

  // run checks stopping_ only between rounds, so join waits for the round in progress to finish.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // wait_for_rounds waits until `n` more rounds have succeeded since the call; false on timeout.
  bool wait_for_rounds(int n) {
    // The target is counted from the rounds done at the call. The poll runs every 10 ms for at
    // most 1000 tries, about ten seconds, and stops early once a failure is recorded.
    const int target = rounds_ + n;
    for (int i = 0; i < 1000 && rounds_ < target && failures().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rounds_ >= target;
  }

  // Returns a copy taken under the mutex, because the client thread may append at the same moment.
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  int rounds() const { return rounds_; }

  std::vector<std::uint8_t> first_content;

 private:
  void fail(std::string text) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(text));
  }

  // Signs in once and reuses the connection. The first failure is recorded and ends the loop, so
  // later wait_for_rounds calls return false.
  void run() {
    auto c = net::block_on(
        KelvoConnection::login(server_.address(), "good@example.org", PASSWORD, server_.connect_options()));
    if (!c) return fail("login: " + c.error().message);
    for (int i = 0; !stopping_; ++i) {
      // Later rounds vary both size and seed. For example, round 3 uploads 1000 + 97 * 3 = 1291
      // bytes with seed 103, and sizes repeat every 500 rounds.
      const auto content = i == 0 ? first_content : kelvo::testing::random_bytes(1000 + 97 * (i % 500), 100 + i);
      const fs::path up = dir_ / "good-up", down = dir_ / "good-down";
      kelvo::testing::write_file(up, content);
      // Keys cycle through eight names, so later rounds overwrite earlier files instead of adding
      // new ones.
      const std::string key = "good/file-" + std::to_string(i % 8);
      auto put = net::block_on((*c)->put_file(up.string(), key, nullptr));
      if (!put) return fail("put: " + put.error().message);
      auto got = net::block_on((*c)->get_file(key, down.string(), nullptr));
      if (!got) return fail("get: " + got.error().message);
      if (kelvo::testing::read_file(down) != content) return fail("download differs from upload");
      // Counted only after the upload, the download and the byte comparison have all passed.
      ++rounds_;
    }
  }

  kelvo::testing::ReferenceServer& server_;
  fs::path dir_;
  std::thread thread_;
  // Written by the test thread and read by the client thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<int> rounds_{0};
  // Guards failures_ alone; rounds_ does not need it.
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

class HostileClientTest : public ::testing::Test {
 protected:
  // Users are created before GoodClient starts, because its thread signs in at once.
  void SetUp() override {
    server = kelvo::testing::ReferenceServer::start();
    server->create_user("good", GoodClient::PASSWORD);
    server->create_user("eve", PASSWORD);
    const std::string address = server->address();
    // The port is taken from after the last ':' of the server address, and raw sessions dial that
    // port on loopback directly.
    target = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                     static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1))));
    options = server->connect_options().transport;
    std::string pattern = (fs::temp_directory_path() / "kelvo-hostile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    good = std::make_unique<GoodClient>(*server, dir);
    // The attack only begins once the good client has completed a round, so a stall later on is
    // caused by the test.
    ASSERT_TRUE(good->wait_for_rounds(1)) << ::testing::PrintToString(good->failures());
  }

  // Two further successful rounds after the test body show the server still serves other
  // connections.
  void TearDown() override {
    // The server still serves the well-behaved client after whatever the test did.
    EXPECT_TRUE(good->wait_for_rounds(2)) << "good client stalled";
    good->stop();
    EXPECT_THAT(good->failures(), ::testing::IsEmpty());
    fs::remove_all(dir);
  }

  // On a failed sign-in this records a failure and returns an empty RawSession, so the test goes
  // on and fails at its first use.
  RawSession eve() {
    auto session = test::run(signed_in(options, target, "eve@example.org", PASSWORD));
    if (!session) ADD_FAILURE() << "eve cannot sign in: " << session.error();
    return session ? std::move(*session) : RawSession{};
  }

  // Used to ask the store directly whether a chunk was recorded for eve.
  const Account eve_account{"eve", "eve@example.org"};

  static constexpr const char* PASSWORD = "eve's password";
  std::unique_ptr<kelvo::testing::ReferenceServer> server;
  asio::ip::udp::endpoint target;
  net::ClientOptions options;
  fs::path dir;
  std::unique_ptr<GoodClient> good;
};

Manifest manifest_of(std::string key, std::uint64_t size, std::vector<ChunkRef> chunks) {
  Manifest m;
  m.key = std::move(key);
  m.size = size;
  m.chunks = std::move(chunks);
  return m;
}

TEST_F(HostileClientTest, MalformedRequestsGetAnErrorAndTheSessionGoesOn) {
  // 30000 nested arrays, which test the depth at which the JSON request is refused.
  const std::string deep_json = std::string(30000, '[') + std::string(30000, ']');
  // 262145 chunks, one more than the limit named in the expected reply. Each chunk gets a distinct
  // offset so that the count is what gets refused.
  std::vector<ChunkRef> too_many(262145, ChunkRef{ChunkHash{}, 0, 0});
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i].offset = i;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string reply;  // the start of the expected reply
  };
  // Each reply is matched as a prefix, so the texts that name limits or keys only need to agree on
  // their start.
  const Case cases[] = {
      {"empty frame", prefixed({}), "Error 400: frame error: empty frame"},
      {"other protocol version", prefixed({0x01, 0x0B, 0x00}),
       "Error 400: frame error: unsupported protocol version 1"},
      {"unknown variant 22", prefixed({0x00, 0x16}), "Error 400: frame error: malformed frame body"},
      {"unknown variant 255", prefixed({0x00, 0xFF, 0x01}), "Error 400: frame error: malformed frame body"},
      {"huge list count", prefixed({0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       "Error 400: frame error: malformed frame body"},
      {"huge capability count", prefixed({0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "Error 400: frame error: malformed frame body"},
      {"string past the end", prefixed({0x00, 0x0B, 0x64, 'a'}), "Error 400: frame error: malformed frame body"},
      {"string not UTF-8", prefixed({0x00, 0x0B, 0x02, 0xC3, 0x28}), "Error 400: frame error: malformed frame body"},
      {"durability class 9", prefixed({0x00, 0x05, 0x01, 'k', 0x09}), "Error 400: frame error: malformed frame body"},
      {"a reply as request", framed(msg::Ack{DurabilityClass::Durable}), "Error 400: unexpected request"},
      {"a second Hello", framed(msg::Hello{0, {}, 16, login_auth("eve@example.org", PASSWORD)}),
       "Error 400: unexpected request"},
      {"ChunkGet on the control stream", framed(msg::ChunkGet{}), "Error 400: unexpected request"},
      {"key above the limit", framed(msg::Stat{"eve/" + std::string(2000, 'k')}),
       "Error 400: invalid key: longer than"},
      {"key with NUL", framed(msg::Stat{std::string("eve/a\0b", 7)}), "Error 400: invalid key: contains a NUL byte"},
      {"key of another account", framed(msg::Stat{"good/file-0"}), "Error 403: outside your home: good/file-0"},
      {"key that looks like a path", framed(msg::Stat{"eve/../../../etc/passwd"}),
       "Error 404: no such key: eve/../../../etc/passwd"},
      {"prefix of another account", framed(msg::List{"good/", std::nullopt}), "Error 403: outside your home"},
      {"forged cursor", framed(msg::List{"eve/", "eve/zzz"}), "Error 400: invalid cursor"},
      {"commit of nothing announced", framed(msg::CommitManifest{"eve/x", DurabilityClass::Durable}),
       "Error 400: no manifest announced for key: eve/x"},
      {"manifest with a gap", framed(msg::PutManifest{manifest_of("eve/x", 10, {{ChunkHash{}, 1, 9}})}),
       "Error 400: invalid manifest"},
      {"manifest with too many chunks", framed(msg::PutManifest{manifest_of("eve/x", too_many.size(), too_many)}),
       "Error 400: invalid manifest: more than 262144 chunks"},
      {"link for years", framed(msg::MakeLink{"eve/x", ~std::uint64_t{0}}), "Error 400: invalid link lifetime"},
      {"JSON above the limit", framed(msg::SelfRpc{"set_page", std::string(70000, ' ')}),
       "Error 400: request too large"},
      {"deeply nested JSON", framed(msg::SelfRpc{"set_page", deep_json}), "Error 400: invalid request"},
      {"JSON that is not an object", framed(msg::SelfRpc{"set_page", "[1,2]"}), "Error 400: invalid request"},
      {"unknown operation", framed(msg::SelfRpc{"format_disk", "{}"}), "Error 400: unknown operation: format_disk"},
      {"operation name above the limit", framed(msg::SelfRpc{std::string(100000, 'o'), "{}"}),
       "Error 400: operation name too long"},
      {"commit of a key above the limit",
       framed(msg::CommitManifest{"eve/" + std::string(100000, 'k'), DurabilityClass::Durable}),
       "Error 400: invalid key: longer than 1024 bytes"},
      {"administration without the role", framed(msg::AdminRpc{"list", "{}"}),
       "Error 403: administrator role required"},
  };
  // One session serves every case, so each refusal must leave the control stream ready for the
  // next request.
  auto session = eve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(test::run(send_and_read(session.control, c.bytes, false)), StartsWith(c.reply));
  }
  // Still in step: the next request gets its own answer.
  EXPECT_EQ(test::run(send_and_read(session.control, framed(msg::Stat{"eve/none"}), false)),
            "Error 404: no such key: eve/none");

  // All of them written at once, as a pipelining client does (the server answers what has arrived
  // in passes): the same answers, in the same order.
  Bytes burst;
  // Every case frame laid end to end is sent in a single write.
  for (const Case& c : cases) burst = concat(std::move(burst), c.bytes);
  ASSERT_EQ(test::run(session.control.write_all(burst)), (std::expected<void, net::StreamError>{}));
  // One reply is read per frame, in order, so the server must answer each frame separately and
  // never merge or skip one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(outcome(test::run(recv_message(session.control))), StartsWith(c.reply));
  }
  EXPECT_EQ(test::run(send_and_read(session.control, framed(msg::Stat{"eve/none"}), false)),
            "Error 404: no such key: eve/none");
}

TEST_F(HostileClientTest, RandomFramesNeverBreakTheSession) {
  // A fixed seed makes every run send the same 400 frames, so a failing frame index can be
  // reproduced.
  std::mt19937 rng(20240611);
  auto session = eve();
  for (int i = 0; i < 400; ++i) {
    // Mostly frames of the right version with a plausible variant, so that decoding gets deep.
    Bytes frame(rng() % 48);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    // Three frames in four have their first byte set to 0, and every even frame has its second
    // byte held below 22, the value the malformed-request case lists as an unknown variant.
    if (!frame.empty() && i % 4 != 0) frame[0] = 0;
    if (frame.size() > 1 && i % 2 == 0) frame[1] = static_cast<std::uint8_t>(rng() % 22);
    // send_and_read gives back the reply, or the error, as text, which the assertion below
    // inspects.
    const std::string reply = test::run(send_and_read(session.control, prefixed(frame), false));
    // Whatever the bytes meant, one message comes back and the stream stays usable.
    ASSERT_THAT(reply, Not(AnyOf(StartsWith("i/o"), StartsWith("end of stream"), StartsWith("wire error"))))
        << "frame " << i;
  }
  // After all the random frames, a well-formed request still gets its own exact answer.
  EXPECT_EQ(test::run(send_and_read(session.control, framed(msg::Stat{"eve/none"}), false)),
            "Error 404: no such key: eve/none");
}

TEST_F(HostileClientTest, UnreadableFramesAndGarbageBeforeHelloEndTheConnection) {
  const Bytes garbage{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'};
  struct Case {
    const char* name;
    bool sign_in_first;
    Bytes bytes;
    std::string reply;  // the start of the expected reply; empty: the connection ends without one
  };
  const Case cases[] = {
      {"text instead of Hello", false, garbage, ""},
      {"undecodable frame instead of Hello", false, prefixed({0x00, 0x16}), ""},
      {"another request instead of Hello", false, framed(msg::Stat{"eve/x"}), "Error 400: expected Hello"},
      {"Hello with a wrong password", false, framed(msg::Hello{0, {}, 16, login_auth("eve@example.org", "wrong")}),
       "Error 401: invalid credentials"},
      {"Hello with an unknown token", false, framed(msg::Hello{0, {}, 16, Bytes(64, 'a')}), "Error 401"},
      {"Hello longer than 64 KiB", false, Bytes{0x01, 0x00, 0x01, 0x00}, ""},
      {"length above 16 MiB before Hello", false, Bytes{0x01, 0x00, 0x00, 0x01}, ""},
      {"length above 16 MiB after Hello", true, Bytes{0xFF, 0xFF, 0xFF, 0xFF}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case signs in first; the others dial without a Hello, so what comes first is
    // the thing under test.
    auto session = c.sign_in_first ? eve() : test::run(dial(options, target)).value();
    const std::string reply = test::run(send_and_read(session.control, c.bytes, false));
    // An empty expected reply means the server closes without answering, and the read then fails
    // with i/o or end of stream.
    if (c.reply.empty()) {
      EXPECT_THAT(reply, AnyOf(StartsWith("i/o: "), StartsWith("end of stream")));
    } else {
      EXPECT_THAT(reply, StartsWith(c.reply));
      // Once the refusal is read, the client closes. In both branches the connection must end up
      // closed.
      session.connection->close();  // as a client does once it has read the refusal
    }
    auto closed = test::run(session.connection->wait_closed());
    EXPECT_TRUE(session.connection->is_closed()) << closed.text;
  }
}

TEST_F(HostileClientTest, LyingAndMalformedChunkStreamsAreRefused) {
  const Bytes content = kelvo::testing::random_bytes(5000, 7);
  const Bytes other = kelvo::testing::random_bytes(5000, 8);
  // Several cases announce this hash but send other bytes, so none of them may be stored under it.
  const ChunkHash claimed = hash_chunk(content);
  // This chunk belongs to the good account, because SetUp waited for its round 0, which uploads
  // first_content.
  const ChunkHash good_chunk = hash_chunk(good->first_content);
  auto header = [](const ChunkHash& h, std::uint64_t len) {
    auto raw = encode_chunk_header(h, len);
    return Bytes(raw.begin(), raw.end());
  };
  const std::string reset = "i/o: stream reset by peer";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string reply;
  };
  // Each case runs on a new stream. Content errors get an Error reply, while a cut or unreadable
  // stream, or a ChunkGet that can't be served, is reset.
  const Case cases[] = {
      {"content that is not what the header says", concat(header(claimed, other.size()), other),
       "Error 400: chunk content does not match its hash " + claimed.to_hex()},
      {"one bit flipped",
       concat(header(claimed, content.size()),
              [&] {
                Bytes flipped = content;
                // Flips a single bit at offset 1234, so the length matches but the hash does not.
                flipped[1234] ^= 0x10;
                return flipped;
              }()),
       "Error 400: chunk content does not match its hash " + claimed.to_hex()},
      {"declared length above 4 MiB", header(claimed, CHUNK_SIZE + 1),
       "Error 400: declared length 4194305 exceeds limit"},
      {"content shorter than declared",
       concat(header(claimed, content.size()), Bytes(content.begin(), content.begin() + 100)), reset},
      {"header cut short", Bytes{0x00, 0x01, 0x02}, reset},
      {"ChunkGet with a length above 16 MiB", Bytes{0xFF, 0xFF, 0xFF, 0x7F}, reset + ": error 256"},
      {"ChunkGet with a long frame", prefixed(Bytes(2000, 0x00)), reset + ": error 256"},
      {"random frame instead of ChunkGet", prefixed({0x00, 0x0B, 0x01, 'x'}), reset + ": error 256"},
      {"ChunkGet of a chunk nobody stored", framed(msg::ChunkGet{hash_chunk(other)}), reset + ": error 256"},
      {"ChunkGet of another account's chunk", framed(msg::ChunkGet{good_chunk}), reset + ": error 256"},
  };
  auto session = eve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // on_new_stream opens a new stream on eve's connection for each case, so one reset stream does
    // not affect the next case.
    EXPECT_THAT(test::run(on_new_stream(session.connection, c.bytes)), StartsWith(c.reply));
  }
  // None of it was stored; the honest chunk is, and acknowledged.
  for (const Bytes& refused : {content, other}) {
    // The store has no record for eve of either refused content.
    EXPECT_FALSE(server->store().chunks().has(eve_account, hash_chunk(refused)).value());
  }
  // The storage engine holds no file under either refused hash.
  const auto before = kelvo::testing::stored_chunks(server->store().chunks().engine());
  for (const Bytes& refused : {content, other}) EXPECT_FALSE(before.contains(hash_chunk(refused).to_hex()));
  // The same header followed by the true content is accepted and acknowledged, so the refusals
  // above came from the content alone.
  EXPECT_EQ(test::run(on_new_stream(session.connection, concat(header(claimed, content.size()), content))), "ChunkAck");
  EXPECT_TRUE(server->store().chunks().has(eve_account, claimed).value());
  const auto after = kelvo::testing::stored_chunks(server->store().chunks().engine());
  ASSERT_TRUE(after.contains(claimed.to_hex()));
  // The stored file's bytes must match the hash in its name.
  EXPECT_TRUE(kelvo::testing::holds_its_name(claimed.to_hex(), after.at(claimed.to_hex())));
}

TEST_F(HostileClientTest, AFloodOfStreamsIsServedWithinTheLimit) {
  auto session = eve();
  std::mt19937 rng(7);
  // Far more streams than a connection may have open at once, all started together: junk, cut
  // headers, lying chunks and bad ChunkGets. Each ends with an Error or a reset.
  std::vector<std::future<std::string>> flood;
  // 300 streams in three kinds, chosen by i % 3: random bytes, a header followed by 64 filler
  // bytes, and a 2-byte cut header.
  for (int i = 0; i < 300; ++i) {
    Bytes bytes;
    switch (i % 3) {
      case 0:
        // Between 1 and 60 random bytes.
        bytes.resize(1 + rng() % 60);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        break;
      case 1: {
        auto raw = encode_chunk_header(ChunkHash{}, 64);
        bytes.assign(raw.begin(), raw.end());
        bytes.resize(bytes.size() + 64, static_cast<std::uint8_t>(i));
        break;
      }
      default:
        bytes = {0x00, 0x01};
    }
    // co_spawn with use_future starts each stream on the I/O executor at once and does not wait
    // for the one before, so all 300 are in flight together.
    flood.push_back(asio::co_spawn(net::io_executor(), on_new_stream(session.connection, bytes), asio::use_future));
  }
  // One 30-second deadline is shared by all futures, so the whole flood must be answered within
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& f : flood) {
    ASSERT_EQ(f.wait_until(deadline), std::future_status::ready) << "a flooding stream was never answered";
    EXPECT_THAT(f.get(), AnyOf(StartsWith("Error 400"), StartsWith("i/o: stream reset by peer")));
  }

  // Every stream the connection may hold, each having announced a whole chunk and sent nothing
  // more: the session and the other clients are still served.
  std::vector<net::Stream> idle;
  // Opens streams from 1 up to streams_for(16) - 1. Each writes a header announcing CHUNK_SIZE
  // bytes and then sends nothing, and is kept in out so it stays open.
  auto open_idle = [](std::shared_ptr<net::Connection> c,
                      std::vector<net::Stream>& out) -> asio::awaitable<std::string> {
    const auto raw = encode_chunk_header(ChunkHash{}, CHUNK_SIZE);
    for (std::uint64_t i = 1; i < streams_for(16); ++i) {
      auto stream = co_await c->open_stream();
      if (!stream) co_return stream.error().text;
      if (auto w = co_await stream->write_all(raw); !w) co_return to_string(w.error());
      out.push_back(std::move(*stream));
    }
    co_return "ok";
  };
  ASSERT_EQ(test::run(open_idle(session.connection, idle)), "ok");
  // With the streams held open, the control stream still answers.
  EXPECT_EQ(test::run(send_and_read(session.control, framed(msg::Stat{"eve/none"}), false)),
            "Error 404: no such key: eve/none");
  // Other connections keep being served while eve holds her streams open.
  EXPECT_TRUE(good->wait_for_rounds(2));
  // Drops the idle streams before TearDown waits on the good client.
  idle.clear();
}

}  // namespace
}  // namespace kelvo::server
