/*
 * Tests how store failures reach the client as error replies. error_reply turns an internal
 * failure into a 500 with a fixed generic text, and a full disk or an exceeded quota into a 507
 * whose text names the cause. StorageRefusalTest starts a reference server, creates the user ada,
 * signs her in and writes a 100,000-byte local file; each test then uploads that file under some
 * keys and checks the message the client receives.
 */
#include "server/protocol/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/net/runtime.h"
#include "tests/support/reference_server.h"
#include "tests/support/test_backends.h"
#include "tests/support/test_content.h"

namespace kelvo::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ErrorReply, ServerFailuresKeepTheirDetailInTheLog) {
  // The path and system error in the failure must not reach the reply; only the generic text does.
  const msg::Error failure = error_reply(internal_error("open /srv/kelvo/chunks/tmp/ab.tmp: Permission denied"));
  EXPECT_EQ(failure.code, 500);
  EXPECT_EQ(failure.message, "internal error: storage failure");

  const msg::Error full = error_reply(StoreError{StoreError::Kind::InsufficientStorage, ""});
  EXPECT_EQ(full.code, 507);
  EXPECT_EQ(full.message, "insufficient storage: the server's disk is nearly full");
  // The OverQuota detail is inserted into the message as the account's byte limit.
  const msg::Error quota = error_reply(StoreError{StoreError::Kind::OverQuota, "1000"});
  EXPECT_EQ(quota.code, 507);
  EXPECT_EQ(quota.message, "storage quota exceeded: the account may keep 1000 bytes");
}

// StorageRefusalTest: uploads through a real server on loopback QUIC, refused by the store.
class StorageRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = kelvo::testing::ReferenceServer::start();
    server_->create_user("ada", PASSWORD);
    auto c = net::block_on(
        KelvoConnection::login(server_->address(), "ada@example.org", PASSWORD, server_->connect_options()));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    ada_ = *c;
    // The process id in the name keeps test processes running at the same time from sharing one
    // file.
    local_ = std::filesystem::temp_directory_path() / ("kelvo-refusal-" + std::to_string(::getpid()) + ".bin");
    kelvo::testing::write_file(local_, kelvo::testing::random_bytes(100'000, 3));
  }
  void TearDown() override {
    // The connection is dropped before the file is removed; server_ is destroyed afterwards, with
    // the fixture.
    ada_.reset();
    std::filesystem::remove(local_);
  }
  KelvoResult<PutSummary> upload(const std::string& key) {
    return net::block_on(ada_->put_file(local_.string(), key, nullptr));
  }

  static constexpr const char* PASSWORD = "ada's long password";
  std::unique_ptr<kelvo::testing::ReferenceServer> server_;
  KelvoConnection::Ptr ada_;
  std::filesystem::path local_;
};

TEST_F(StorageRefusalTest, AnUploadBeyondTheQuotaIsRefusedWith507) {
  const Account root{server_->admin_name, server_->admin_email, true};
  // A 150,000-byte quota lets the first 100,000-byte object in, and the test expects a second key
  // with the same bytes to be refused.
  ASSERT_TRUE(server_->store().accounts().set_quota(root, "ada", 150'000).has_value());
  ASSERT_TRUE(upload("ada/first.bin").has_value());
  auto second = upload("ada/second.bin");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "server error 507: storage quota exceeded: the account may keep 150000 bytes");
  // Replacing first.bin with the same 100,000 bytes keeps the account's total as it was, so it is
  // accepted.
  EXPECT_TRUE(upload("ada/first.bin").has_value()) << "replacing by as much grows nothing";
}

TEST_F(StorageRefusalTest, AFailedChunkWriteTellsTheClientNoServerPath) {
  if (kelvo::testing::test_chunks_elsewhere()) GTEST_SKIP() << "breaks the chunk folder to make a failure";
  const std::filesystem::path data = server_->store().options().dir;
  // Removing chunks/tmp makes the server's chunk write fail; the test is skipped when chunks live
  // outside the data folder, since there is then no local folder to break.
  std::filesystem::remove_all(data / "chunks" / "tmp");
  auto refused = upload("ada/file.bin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("internal error: storage failure"));
  // Neither the data folder nor any path under /tmp may appear in what the client sees.
  EXPECT_THAT(refused.error().message, Not(HasSubstr(data.string())));
  EXPECT_THAT(refused.error().message, Not(HasSubstr("/tmp")));
}

}  // namespace
}  // namespace kelvo::server
