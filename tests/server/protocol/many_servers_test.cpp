// Two real kelvo-server processes over one metadata database and one chunk store, as an operator
// runs several behind one name: whatever one is told, the other knows. Without engines of their
// own from the environment (scripts/with-postgres, scripts/with-s3), the second server uses the
// first one's meta.db and chunk folder, which SQLite and the folder allow on one machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/kelvo_connection.h"
#include "core/content/chunk.h"
#include "core/net/runtime.h"
#include "tests/support/server_process.h"
#include "tests/support/test_content.h"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::random_bytes;
using kelvo::testing::read_file;
using kelvo::testing::ServerProcess;
using kelvo::testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;

class ManyServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = ServerProcess::create();
    a_->start();
    b_ = ServerProcess::create({.join = a_.get()});
    b_->start();
    files_ = a_->data_dir().parent_path() / "files";
    fs::create_directories(files_);
  }

  static KelvoConnection::Ptr login(const ServerProcess& server) {
    auto c = net::block_on(
        KelvoConnection::login(server.address(), server.admin_email, server.admin_password, server.connect_options()));
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return c ? *c : nullptr;
  }

  static KelvoResult<KelvoConnection::Ptr> connect(const ServerProcess& server, const std::string& token,
                                                   ConnectOptions options) {
    return net::block_on(KelvoConnection::connect(server.address(), token, options));
  }

  // file writes `bytes` to a local file named `name` and returns its path.
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_file(files_ / name, bytes);
    return (files_ / name).string();
  }

  // fetched is what `c` downloads of `key`.
  std::vector<std::uint8_t> fetched(KelvoConnection& c, const std::string& key) {
    const fs::path back = files_ / "back";
    auto got = net::block_on(c.get_file(key, back.string(), nullptr));
    EXPECT_TRUE(got.has_value()) << key << ": " << got.error().message;
    return got ? read_file(back) : std::vector<std::uint8_t>{};
  }

  std::unique_ptr<ServerProcess> a_, b_;
  fs::path files_;
};

TEST_F(ManyServersTest, AFilePutThroughOneIsListedFetchedAndDeduplicatedThroughTheOther) {
  auto on_a = login(*a_);
  ASSERT_TRUE(on_a);
  // A session begun on A goes on on B: tokens live in the shared database.
  auto on_b = connect(*b_, on_a->granted_token().value(), b_->connect_options());
  ASSERT_TRUE(on_b.has_value()) << on_b.error().message;
  const auto content = random_bytes(CHUNK_SIZE + 12345, 23);

  ASSERT_TRUE(net::block_on(on_a->put_file(file("report.bin", content), "admin/report.bin", nullptr)).has_value());
  auto listed = net::block_on((*on_b)->list("admin/"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_THAT(*listed, Contains("admin/report.bin"));
  EXPECT_EQ(fetched(**on_b, "admin/report.bin"), content);

  // The same content through B is stored once: B knows A's chunks.
  auto again = net::block_on((*on_b)->put_file(file("copy.bin", content), "admin/copy.bin", nullptr));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->bytes_sent, 0u);

  // What B deletes is in the trash A shows, and A restores it whole.
  ASSERT_TRUE(net::block_on((*on_b)->delete_object("admin/copy.bin")).has_value());
  auto trash = net::block_on(on_a->list_trash());
  ASSERT_TRUE(trash.has_value()) << trash.error().message;
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ(trash->front().key, "admin/copy.bin");
  ASSERT_TRUE(net::block_on(on_a->restore_trash({trash->front().id})).has_value());
  EXPECT_EQ(fetched(**on_b, "admin/copy.bin"), content);
}

TEST_F(ManyServersTest, AServerKilledInTheMiddleOfUploadsLeavesEveryCommittedObjectWholeThroughTheOther) {
  struct Upload {
    std::string key;
    std::string path;
    std::vector<std::uint8_t> content;
    bool committed = false;
  };
  std::mt19937 rng(20261214);
  std::vector<Upload> uploads;
  // Small files and files of two chunks, some sharing a chunk, so the kill falls among chunk
  // streams, manifests and commits.
  const auto shared = random_bytes(CHUNK_SIZE, 5);
  for (int i = 0; i < 12; ++i) {
    Upload u;
    u.key = "admin/upload/" + std::to_string(i);
    u.content = random_bytes(i % 3 == 0 ? 300 + rng() % 5000 : CHUNK_SIZE / 2 + rng() % CHUNK_SIZE, 100 + i);
    if (i % 4 == 1) u.content.insert(u.content.begin(), shared.begin(), shared.end());
    u.path = file("upload-" + std::to_string(i), u.content);
    uploads.push_back(std::move(u));
  }

  auto first = login(*a_);
  ASSERT_TRUE(first);
  const std::string token = first->granted_token().value();
  // A dead server is noticed by the idle timeout: keep it short.
  ConnectOptions quick = a_->connect_options();
  quick.transport.keep_alive = std::chrono::milliseconds(100);
  quick.transport.idle_timeout = std::chrono::milliseconds(500);
  std::vector<KelvoConnection::Ptr> connections;
  for (int i = 0; i < 3; ++i) {
    auto c = connect(*a_, token, quick);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    connections.push_back(*c);
  }

  // The first three are committed before the others begin.
  for (std::size_t i = 0; i < 3; ++i)
    uploads[i].committed = net::block_on(first->put_file(uploads[i].path, uploads[i].key, nullptr)).has_value();
  std::vector<std::future<KelvoResult<PutSummary>>> running;
  for (std::size_t i = 3; i < uploads.size(); ++i)
    running.push_back(asio::co_spawn(
        net::io_executor(), connections[i % connections.size()]->put_file(uploads[i].path, uploads[i].key, nullptr),
        asio::use_future));
  // The kill comes once the first of them is acknowledged, while the rest are in flight.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::none_of(running.begin(), running.end(),
                      [](auto& r) { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  a_->kill();
  // An acknowledgement received before the kill is a success.
  for (std::size_t i = 3; i < uploads.size(); ++i) uploads[i].committed = running[i - 3].get().has_value();
  first.reset();
  connections.clear();
  ASSERT_TRUE(uploads[0].committed && uploads[1].committed && uploads[2].committed);

  auto on_b = connect(*b_, token, b_->connect_options());
  ASSERT_TRUE(on_b.has_value()) << on_b.error().message;
  int present = 0;
  for (const Upload& u : uploads) {
    auto stat = net::block_on((*on_b)->stat(u.key));
    EXPECT_TRUE(stat.has_value() || !u.committed) << u.key << " was committed through A";
    if (!stat) continue;
    ++present;
    // An object there, acknowledged or not, is whole.
    EXPECT_EQ(fetched(**on_b, u.key), u.content) << u.key;
  }
  // Whatever the kill cut off can be uploaded again through B, and comes back whole.
  for (const Upload& u : uploads) {
    auto put = net::block_on((*on_b)->put_file(u.path, u.key, nullptr));
    ASSERT_TRUE(put.has_value()) << u.key << ": " << put.error().message;
    EXPECT_EQ(fetched(**on_b, u.key), u.content) << u.key;
  }
  const auto acknowledged = std::count_if(uploads.begin(), uploads.end(), [](const Upload& u) { return u.committed; });
  std::printf("%ld of %zu uploads acknowledged before the kill, %d objects there after it\n", long(acknowledged),
              uploads.size(), present);
}

TEST_F(ManyServersTest, ASessionEndedOnOneServerIsEndedOnTheOther) {
  struct Case {
    const char* what;
    // end ends the stolen session through the owner's own connection to A.
    std::function<KelvoResult<void>(KelvoConnection& owner)> end;
    // same_token: the stolen session is the owner's own token (else another sign-in's).
    bool same_token;
  };
  const Case cases[] = {
      {"signed out", [](KelvoConnection& owner) { return net::block_on(owner.sign_out()); }, true},
      {"password changed",
       [](KelvoConnection& owner) { return net::block_on(owner.set_password("a new passphrase, long enough")); },
       false},
  };
  for (const Case& c : cases) {
    auto owner = login(*a_);
    auto thief = login(*a_);
    ASSERT_TRUE(owner && thief) << c.what;
    const std::string stolen = (c.same_token ? owner : thief)->granted_token().value();
    auto on_b = connect(*b_, stolen, b_->connect_options());
    ASSERT_TRUE(on_b.has_value()) << c.what << ": " << on_b.error().message;
    ASSERT_TRUE(net::block_on((*on_b)->list("admin/")).has_value()) << c.what;

    auto ended = c.end(*owner);
    ASSERT_TRUE(ended.has_value()) << c.what << ": " << ended.error().message;
    auto listed = net::block_on((*on_b)->list("admin/"));
    ASSERT_FALSE(listed.has_value()) << c.what << ": B still serves the session";
    EXPECT_THAT(listed.error().message, HasSubstr("401")) << c.what;
    EXPECT_FALSE(connect(*b_, stolen, b_->connect_options()).has_value()) << c.what;
    if (!c.same_token) a_->admin_password = b_->admin_password = "a new passphrase, long enough";
  }
}

}  // namespace
}  // namespace kelvo::server
