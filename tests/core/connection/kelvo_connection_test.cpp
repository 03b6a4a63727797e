// KelvoConnection against the real reference server on loopback.
#include "core/connection/kelvo_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "core/net/runtime.h"
#include "tests/support/reference_server.h"
#include "tests/support/test_content.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using kelvo::testing::random_bytes;
using kelvo::testing::read_file;
using kelvo::testing::write_file;

// Recorder keeps every progress report.
struct Recorder : TransferProgress {
  // Guards `calls` so that appends cannot interleave if reports arrive from more than one thread.
  // The tests read `calls` only after the transfer has returned.
  std::mutex mutex;
  // Holds each (done, total) pair in the order the reports arrived.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  void on_progress(std::uint64_t done, std::uint64_t total) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(done, total);
  }
};

// Each test gets a freshly started reference server and a private temporary directory. TearDown
// removes the directory whatever the test left in it.
class KelvoConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::ReferenceServer::start();
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. `dir` then
    // takes the name that mkdtemp produced.
    char pattern[] = "/tmp/kelvo-client-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Blocks until the login with the server's own connect options finishes. On failure it records a
  // non-fatal failure with the error text and returns nullptr, so callers follow it with
  // ASSERT_TRUE.
  KelvoConnection::Ptr login_admin() {
    auto c = net::block_on(KelvoConnection::login(server->address(), server->admin_email, server->admin_password,
                                                  server->connect_options()));
    // The ternary reads error() only when the result failed.
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
  }

  // Unwraps a KelvoResult and records a failure with its message if there is one. For a non-void
  // T, a failed result yields a default T so the test can go on to its later expectations. For
  // void, nothing is returned.
  template <typename T>
  T ok(KelvoResult<T> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
  }

  std::unique_ptr<testing::ReferenceServer> server;
  fs::path dir;
};

TEST_F(KelvoConnectionTest, LoginGrantsTheSession) {
  auto c = login_admin();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity(), "admin@example.org");
  EXPECT_EQ(c->home_bucket(), "admin");
  EXPECT_TRUE(c->is_admin());
  ASSERT_TRUE(c->granted_token().has_value());
  EXPECT_FALSE(c->is_closed());

  auto again =
      net::block_on(KelvoConnection::connect(server->address(), *c->granted_token(), server->connect_options()));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ((*again)->home_bucket(), "admin");
}

TEST_F(KelvoConnectionTest, ConnectFailures) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<KelvoResult<KelvoConnection::Ptr>>()> open;
    KelvoError::Kind kind;
    std::string prefix;
  };
  const auto options = server->connect_options();
  const auto address = server->address();
  // Each case lambda captures address, options and the fixture by reference, and each one runs
  // inside the loop below while those still live. Every case must fail with the given Kind and a
  // message starting with the prefix. The "untrusted server" case passes default ConnectOptions
  // instead of the server's own, and only the generic connection-failure prefix is checked for it.
  const Case cases[] = {
      {"wrong password", [&] { return KelvoConnection::login(address, server->admin_email, "nope", options); },
       KelvoError::Kind::Server, "server error 401: "},
      {"unknown e-mail", [&] { return KelvoConnection::login(address, "who@example.org", "x", options); },
       KelvoError::Kind::Server, "server error 401: "},
      {"rejected token", [&] { return KelvoConnection::connect(address, "not-a-token", options); },
       KelvoError::Kind::Server, "server error 401: "},
      {"no port", [&] { return KelvoConnection::connect("localhost", "t", options); }, KelvoError::Kind::Connect,
       "connection failed: resolving localhost: "},
      {"unknown host", [&] { return KelvoConnection::connect("no-such-host.invalid:7443", "t", options); },
       KelvoError::Kind::Connect, "connection failed: resolving no-such-host.invalid:7443: "},
      {"untrusted server", [&] { return KelvoConnection::connect(address, "t", ConnectOptions{}); },
       KelvoError::Kind::Connect, "connection failed: "},
  };
  for (const Case& c : cases) {
    auto result = net::block_on(c.open());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().message;
    EXPECT_THAT(result.error().message, StartsWith(c.prefix)) << c.name;
    // The printable description must contain the message, so nothing is lost when the error is
    // shown.
    EXPECT_THAT(description(result.error()), HasSubstr(result.error().message)) << c.name;
  }
}

TEST_F(KelvoConnectionTest, FilesRoundTripByteExact) {
  auto c = login_admin();
  ASSERT_TRUE(c);
  // Covers an empty file, a single byte, exactly one chunk, one chunk plus a byte, and a large
  // file of many chunks.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, CHUNK_SIZE, CHUNK_SIZE + 1, std::size_t{10} << 20}) {
    // Seeding by size gives each case its own content, so one case's upload cannot be satisfied by
    // chunks left by an earlier case.
    const auto content = random_bytes(size, static_cast<unsigned>(size));
    const fs::path local = dir / ("in-" + std::to_string(size));
    write_file(local, content);
    const std::string key = "admin/f-" + std::to_string(size);
    auto summary = ok(net::block_on(c->put_file(local.string(), key, nullptr)));
    EXPECT_EQ(summary.bytes_total, size);
    // Ceiling division. For example, CHUNK_SIZE + 1 bytes gives (2·CHUNK_SIZE)/CHUNK_SIZE = 2
    // chunks, and 0 bytes gives 0 chunks.
    EXPECT_EQ(summary.chunks_total, (size + CHUNK_SIZE - 1) / CHUNK_SIZE);
    EXPECT_EQ(summary.bytes_sent, size);

    auto progress = std::make_shared<Recorder>();
    const fs::path out = dir / ("out-" + std::to_string(size));
    EXPECT_EQ(ok(net::block_on(c->get_file(key, out.string(), progress))), size);
    EXPECT_EQ(read_file(out), content) << size;
    // Even the empty file must produce at least one report, and the last report is always (size,
    // size).
    ASSERT_FALSE(progress->calls.empty());
    EXPECT_EQ(progress->calls.back(), std::make_pair(std::uint64_t(size), std::uint64_t(size)));

    // The same content under a new key must send nothing, because the server already holds every
    // chunk from the first upload.
    auto again = ok(net::block_on(c->put_file(local.string(), key + "-copy", nullptr)));
    EXPECT_EQ(again.bytes_sent, 0u) << "a re-upload sends no chunk";
    EXPECT_EQ(again.chunks_sent, 0u);
  }
}

TEST_F(KelvoConnectionTest, UploadProgressStepsByChunks) {
  auto c = login_admin();
  ASSERT_TRUE(c);
  const auto content = random_bytes(9 << 20, 9);
  write_file(dir / "nine", content);
  auto progress = std::make_shared<Recorder>();
  ok(net::block_on(c->put_file((dir / "nine").string(), "admin/nine", progress)));
  const std::uint64_t total = 9 << 20;
  // The upload reports step by chunk, so this count depends on CHUNK_SIZE and on the 9 MiB size.
  ASSERT_EQ(progress->calls.size(), 4u);
  for (auto [done, t] : progress->calls) EXPECT_EQ(t, total);
  EXPECT_EQ(progress->calls.back(), std::make_pair(total, total));

  auto down = std::make_shared<Recorder>();
  ok(net::block_on(c->get_file("admin/nine", (dir / "nine-out").string(), down)));
  // The chunks arrive in any order, several at once: one report each, only ever growing, then
  // (size, size) once more after the rename.
  ASSERT_EQ(down->calls.size(), 4u);
  // Compares the first three reports pairwise: each must strictly exceed the previous one.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_LT(down->calls[i - 1].first, down->calls[i].first);
  // The last chunk's report already reaches (total, total). The fourth report repeats that pair
  // after the file is moved into place.
  EXPECT_EQ(down->calls[2], std::make_pair(total, total));
  EXPECT_EQ(down->calls[3], std::make_pair(total, total));
}

TEST_F(KelvoConnectionTest, DownloadFailureLeavesTheDestinationUntouched) {
  auto c = login_admin();
  ASSERT_TRUE(c);
  const fs::path dest = dir / "keep.txt";
  write_file(dest, {'o', 'l', 'd'});
  // The key was never uploaded, so the download must fail before the existing file is touched.
  auto missing = net::block_on(c->get_file("admin/missing", dest.string(), nullptr));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, KelvoError::Kind::Server);
  EXPECT_THAT(missing.error().message, StartsWith("server error 404: "));
  EXPECT_EQ(read_file(dest), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
  // Only keep.txt may remain in the directory, so nothing written during the failed download
  // survives it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";

  // A longer existing file is replaced whole by a shorter object.
  write_file(dir / "short", {'n', 'e', 'w'});
  ok(net::block_on(c->put_file((dir / "short").string(), "admin/short", nullptr)));
  // The destination is made longer than the 3-byte object. Reading back exactly 3 bytes shows the
  // old file's tail was not left behind.
  write_file(dest, random_bytes(5000, 1));
  ok(net::block_on(c->get_file("admin/short", dest.string(), nullptr)));
  EXPECT_EQ(read_file(dest), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

TEST_F(KelvoConnectionTest, TreeOperations) {
  auto c = login_admin();
  ASSERT_TRUE(c);
  write_file(dir / "a", random_bytes(1000, 3));
  ok(net::block_on(c->put_file((dir / "a").string(), "admin/docs/a.txt", nullptr)));
  ok(net::block_on(c->create_folder("admin/empty")));
  // Both folder calls list as "admin/<name>/", with or without the trailing slash passed in.
  ok(net::block_on(c->create_folder("admin/empty2/")));
  // The listing is checked in this exact order, with folders shown with their trailing slash.
  EXPECT_THAT(ok(net::block_on(c->list("admin/"))),
              ::testing::ElementsAre("admin/docs/a.txt", "admin/empty/", "admin/empty2/"));

  auto st = ok(net::block_on(c->stat("admin/docs/a.txt")));
  EXPECT_EQ(st.size, 1000u);
  EXPECT_EQ(st.class_, "durable");

  ok(net::block_on(c->rename("admin/docs/a.txt", "admin/docs/b.txt")));
  // A rename must keep the object's mtime.
  EXPECT_EQ(ok(net::block_on(c->stat("admin/docs/b.txt"))).mtime, st.mtime);
  auto gone = net::block_on(c->stat("admin/docs/a.txt"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().message, StartsWith("server error 404: "));

  ok(net::block_on(c->delete_object("admin/docs/b.txt")));
  // Deleting a key that is already gone is a Server error, not a silent success.
  auto deleted_twice = net::block_on(c->delete_object("admin/docs/b.txt"));
  ASSERT_FALSE(deleted_twice.has_value());
  EXPECT_EQ(deleted_twice.error().kind, KelvoError::Kind::Server);

  // A key outside the account's home bucket is refused with 403.
  auto outside = net::block_on(c->stat("someone-else/x"));
  ASSERT_FALSE(outside.has_value());
  EXPECT_THAT(outside.error().message, StartsWith("server error 403: "));
}

TEST_F(KelvoConnectionTest, ManyPagesListInOrder) {
  // The server is restarted with three entries per page. Ten folders then take four pages (3 + 3 +
  // 3 + 1), which list must join in order. k0 to k9 sort the same whether compared as text or as
  // numbers.
  server->stop();
  server.reset();
  server = testing::ReferenceServer::start({.page_size = 3});
  auto c = login_admin();
  ASSERT_TRUE(c);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back("admin/k" + std::to_string(i) + "/");
    ok(net::block_on(c->create_folder(expected.back())));
  }
  EXPECT_EQ(ok(net::block_on(c->list("admin/"))), expected);
}

TEST_F(KelvoConnectionTest, LinksBucketsAndAccount) {
  auto c = login_admin();
  ASSERT_TRUE(c);
  write_file(dir / "a", {'x'});
  ok(net::block_on(c->put_file((dir / "a").string(), "admin/a", nullptr)));
  auto link = ok(net::block_on(c->make_link("admin/a", 604800)));
  EXPECT_THAT(link.url, StartsWith("https://"));
  EXPECT_GT(link.expires_at, 0);

  EXPECT_EQ(ok(net::block_on(c->bind_bucket("Foto", "my-photos"))), "my-photos");
  // Passing an empty bucket name lets the server choose one, and the call returns a non-empty
  // name.
  EXPECT_FALSE(ok(net::block_on(c->bind_bucket("Other", ""))).empty()) << "the server picks a name";
  EXPECT_THAT(ok(net::block_on(c->list_bindings())), HasSubstr(R"({"bucket":"my-photos","folder":"Foto"})"));
  ok(net::block_on(c->unbind_bucket("my-photos")));
  // "admin" is already the account's home bucket, so binding it again conflicts with 409.
  auto taken = net::block_on(c->bind_bucket("X", "admin"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().message, StartsWith("server error 409: "));

  ok(net::block_on(c->self_rpc("set_page", R"({"handle":"ada","scene":2,"title":"Ciao"})")));
  // get_page must return exactly the JSON text that set_page stored.
  EXPECT_EQ(ok(net::block_on(c->self_rpc("get_page", "{}"))), R"({"handle":"ada","scene":2,"title":"Ciao"})");

  ok(net::block_on(c->set_password("a-new-password")));
  // Logging in with the new password proves set_password took effect on the server.
  auto relogin = net::block_on(
      KelvoConnection::login(server->address(), server->admin_email, "a-new-password", server->connect_options()));
  EXPECT_TRUE(relogin.has_value());
}

// Signing out ends this session, on its connection and for its token, and no other session of the
// account.
TEST_F(KelvoConnectionTest, SignOutEndsThisSessionOnly) {
  auto c = login_admin();
  // Two separate logins give two independent sessions of the same account.
  auto elsewhere = login_admin();
  ASSERT_TRUE(c && elsewhere);
  const std::string token = c->granted_token().value_or("");
  ok(net::block_on(c->sign_out()));

  // After sign_out, this connection's requests are refused with 401.
  auto after = net::block_on(c->list("admin/"));
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().message, StartsWith("server error 401: "));
  // The token granted to the signed-out session is refused as well.
  auto again = net::block_on(KelvoConnection::connect(server->address(), token, server->connect_options()));
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message, StartsWith("server error 401: "));
  // The other session of the same account keeps working.
  EXPECT_TRUE(net::block_on(elsewhere->list("admin/")).has_value());
}

TEST_F(KelvoConnectionTest, Administration) {
  auto c = login_admin();
  ASSERT_TRUE(c);
  auto created = ok(net::block_on(c->admin_create_user("bob", "bob@example.org", "bob-password", false)));
  EXPECT_THAT(created, HasSubstr(R"("name":"bob")"));
  EXPECT_THAT(ok(net::block_on(c->admin_list_users())), HasSubstr(R"("email":"bob@example.org")"));
  ok(net::block_on(c->admin_set_admin("bob", true)));
  ok(net::block_on(c->admin_set_credentials("bob", "", "bob-second-password")));
  ok(net::block_on(c->admin_regenerate("bob")));

  auto bob = net::block_on(
      KelvoConnection::login(server->address(), "bob@example.org", "bob-second-password", server->connect_options()));
  ASSERT_TRUE(bob.has_value()) << bob.error().message;
  // The admin flag set earlier holds for bob's new session.
  EXPECT_TRUE((*bob)->is_admin());
  ok(net::block_on(c->admin_delete_user("bob")));

  // carol is created directly on the server, without an admin flag.
  server->create_user("carol", "carol-password");
  auto carol = net::block_on(
      KelvoConnection::login(server->address(), "carol@example.org", "carol-password", server->connect_options()));
  ASSERT_TRUE(carol.has_value());
  EXPECT_FALSE((*carol)->is_admin());
  // A non-admin session is refused admin calls with 403.
  auto refused = net::block_on((*carol)->admin_list_users());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, StartsWith("server error 403: "));
}

TEST_F(KelvoConnectionTest, ConcurrentUploadsInterleave) {
  auto c = login_admin();
  ASSERT_TRUE(c);
  const auto a = random_bytes(9 << 20, 11), b = random_bytes(7 << 20, 12);
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  // Both uploads are spawned before either future is waited on, so they run at the same time over
  // one connection. Each download is then checked against its own source.
  auto fa = asio::co_spawn(net::io_executor(), c->put_file((dir / "a").string(), "admin/a", nullptr), asio::use_future);
  auto fb = asio::co_spawn(net::io_executor(), c->put_file((dir / "b").string(), "admin/b", nullptr), asio::use_future);
  ok(fa.get());
  ok(fb.get());
  ok(net::block_on(c->get_file("admin/a", (dir / "a2").string(), nullptr)));
  ok(net::block_on(c->get_file("admin/b", (dir / "b2").string(), nullptr)));
  EXPECT_EQ(read_file(dir / "a2"), a);
  EXPECT_EQ(read_file(dir / "b2"), b);
}

TEST_F(KelvoConnectionTest, ClosedWhenTheServerGoesAway) {
  auto c = login_admin();
  ASSERT_TRUE(c);
  server->stop();
  // Polls for up to 2 s (200 × 10 ms) for the connection to notice that the server is gone.
  for (int i = 0; i < 200 && !c->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(c->is_closed());
  auto listing = net::block_on(c->list(""));
  ASSERT_FALSE(listing.has_value());
  // A request on a closed connection fails with Kind Other, not Connect.
  EXPECT_EQ(listing.error().kind, KelvoError::Kind::Other);
}

}  // namespace
}  // namespace kelvo
