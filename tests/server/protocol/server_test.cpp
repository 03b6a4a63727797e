// The server under many clients at once: eight KelvoConnections on three accounts upload
// overlapping files together; storage keeps one file per distinct content, every object comes
// back byte-exact, and what an account already sent is never sent again.
#include "server/protocol/server.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/net/runtime.h"
#include "tests/support/reference_server.h"
#include "tests/support/stored_chunks.h"
#include "tests/support/test_content.h"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::random_bytes;
using kelvo::testing::read_file;
using kelvo::testing::write_file;

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = kelvo::testing::ReferenceServer::start();
    for (const char* name : ACCOUNTS) server->create_user(name, PASSWORD);
    std::string pattern = (fs::temp_directory_path() / "kelvo-server-test-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  KelvoConnection::Ptr login(const std::string& account) {
    auto c = net::block_on(
        KelvoConnection::login(server->address(), account + "@example.org", PASSWORD, server->connect_options()));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
  }

  static constexpr const char* ACCOUNTS[] = {"ada", "bob", "cy"};
  static constexpr const char* PASSWORD = "a password of some length";
  std::unique_ptr<kelvo::testing::ReferenceServer> server;
  fs::path dir;
};

// Upload is one file one client puts, and what came of it.
struct Upload {
  std::string key;
  fs::path path;
  std::vector<std::uint8_t> content;
  KelvoResult<PutSummary> result = std::unexpected(KelvoError::other("not run"));
};

TEST_F(ServerTest, EightClientsUploadOverlappingFilesAtOnce) {
  constexpr int CLIENTS = 8;
  // Three whole chunks and two small contents shared between the clients: each client's big file
  // is one of the chunks followed by one of the small contents, which is also what every client
  // uploads as its account's "shared.bin"; the last file of each client is its own.
  std::vector<std::vector<std::uint8_t>> blocks, smalls;
  for (int i = 0; i < 3; ++i) blocks.push_back(random_bytes(CHUNK_SIZE, 1 + i));
  smalls.push_back(random_bytes(100 * 1024, 10));
  smalls.push_back(random_bytes(1000, 11));
  const std::size_t distinct_contents = blocks.size() + smalls.size() + CLIENTS;

  std::vector<KelvoConnection::Ptr> clients;
  std::vector<std::vector<Upload>> uploads(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) {
    const std::string account = ACCOUNTS[i % 3];
    clients.push_back(login(account));
    ASSERT_TRUE(clients.back());
    const std::string own = account + "/c" + std::to_string(i) + "/";
    uploads[i].push_back({own + "big.bin", dir / (std::to_string(i) + "-big"), concat(blocks[i % 3], smalls[i % 2])});
    uploads[i].push_back({account + "/shared.bin", dir / (std::to_string(i) + "-shared"), smalls[0]});
    uploads[i].push_back({own + "own.bin", dir / (std::to_string(i) + "-own"), random_bytes(1000 + 777 * i, 100 + i)});
    for (const Upload& u : uploads[i]) write_file(u.path, u.content);
  }

  // All eight at once, each uploading its files one after another.
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&, i] {
      for (Upload& u : uploads[i]) u.result = net::block_on(clients[i]->put_file(u.path.string(), u.key, nullptr));
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < CLIENTS; ++i) {
    for (const Upload& u : uploads[i]) {
      ASSERT_TRUE(u.result.has_value()) << u.key << ": " << u.result.error().message;
      EXPECT_EQ(u.result->bytes_total, u.content.size());
      EXPECT_LE(u.result->bytes_sent, u.content.size());
      EXPECT_EQ(u.result->class_, "durable");
      const fs::path back = dir / "back";
      auto got = net::block_on(clients[i]->get_file(u.key, back.string(), nullptr));
      ASSERT_TRUE(got.has_value()) << u.key << ": " << got.error().message;
      EXPECT_EQ(read_file(back), u.content) << u.key;
    }
  }

  // One file per distinct content, each holding what its name says, and one record each.
  const auto copies = kelvo::testing::stored_chunks(server->store().chunks().engine());
  EXPECT_EQ(copies.size(), distinct_contents);
  for (const auto& [hex, bytes] : copies) EXPECT_TRUE(kelvo::testing::holds_its_name(hex, bytes)) << hex;
  EXPECT_EQ(server->store().chunks().records(std::nullopt, 1000000).value().size(), distinct_contents);

  // What an account holds is never sent again, whichever of its clients sent it; another account
  // proves it holds content by sending it: bob already holds the small tail of ada's big file, not
  // her chunk.
  const Upload& big0 = uploads[0][0];  // ada's
  auto same_account = net::block_on(clients[3]->put_file(big0.path.string(), "ada/again.bin", nullptr));
  ASSERT_TRUE(same_account.has_value()) << same_account.error().message;
  EXPECT_EQ(same_account->bytes_sent, 0u);
  EXPECT_EQ(same_account->chunks_sent, 0u);
  auto other_account = net::block_on(clients[1]->put_file(big0.path.string(), "bob/ada-big.bin", nullptr));
  ASSERT_TRUE(other_account.has_value()) << other_account.error().message;
  EXPECT_EQ(other_account->bytes_sent, CHUNK_SIZE);
  EXPECT_EQ(kelvo::testing::stored_chunks(server->store().chunks().engine()).size(), distinct_contents);
}

}  // namespace
}  // namespace kelvo::server
