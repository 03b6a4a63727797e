// Revocation takes effect at once: a connection signed in before its account was reset, demoted,
// deleted or re-created can do nothing more, on its control stream or on chunk streams, while a
// session that changed its own password goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/connection/kelvo_connection.h"
#include "core/net/runtime.h"
#include "tests/support/reference_server.h"

namespace kelvo::server {
namespace {

using ::testing::HasSubstr;

class RevocationTest : public ::testing::Test {
 protected:
  // start runs a fresh server where ada has signed in and stored a file.
  void start() {
    server_ = testing::ReferenceServer::start();
    server_->create_user("ada", "ada-password");
    admin_ = login("admin@example.org", "admin-password");
    ada_ = login("ada@example.org", "ada-password");
    ASSERT_TRUE(admin_ && ada_);
    const std::filesystem::path local = std::filesystem::temp_directory_path() / "kelvo-revocation.txt";
    std::ofstream(local) << "ada's notes";
    ASSERT_TRUE(net::block_on(ada_->put_file(local.string(), "ada/notes.txt", nullptr)).has_value());
    std::filesystem::remove(local);
  }

  KelvoConnection::Ptr login(const std::string& email, const std::string& password) {
    auto c = net::block_on(KelvoConnection::login(server_->address(), email, password, server_->connect_options()));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
  }

  std::unique_ptr<testing::ReferenceServer> server_;
  KelvoConnection::Ptr admin_, ada_;
};

TEST_F(RevocationTest, AChangedOrRemovedAccountEndsItsOpenSessions) {
  struct Case {
    const char* what;
    std::function<void(KelvoConnection&)> revoke;
  };
  const Case cases[] = {
      {"password reset by an administrator",
       [](KelvoConnection& admin) {
         ASSERT_TRUE(net::block_on(admin.admin_set_credentials("ada", "", "a-new-password")).has_value());
       }},
      {"administrator role granted",
       [](KelvoConnection& admin) { ASSERT_TRUE(net::block_on(admin.admin_set_admin("ada", true)).has_value()); }},
      {"e-mail changed",
       [](KelvoConnection& admin) {
         ASSERT_TRUE(net::block_on(admin.admin_set_credentials("ada", "ada2@example.org", "")).has_value());
       }},
      {"account deleted and made again under the same name",
       [](KelvoConnection& admin) {
         ASSERT_TRUE(net::block_on(admin.admin_delete_user("ada")).has_value());
         ASSERT_TRUE(
             net::block_on(admin.admin_create_user("ada", "ada@example.org", "ada-password", false)).has_value());
       }},
  };
  for (const Case& c : cases) {
    start();
    auto manifest = net::block_on(ada_->manifest("ada/notes.txt"));
    ASSERT_TRUE(manifest.has_value()) << c.what;
    c.revoke(*admin_);

    auto listed = net::block_on(ada_->list("ada/"));
    ASSERT_FALSE(listed.has_value()) << c.what;
    EXPECT_THAT(listed.error().message, HasSubstr("401")) << c.what;
    // Nor can it fetch a chunk it knew of, on a stream of its own.
    auto fetched =
        net::block_on(ada_->fetch_chunk(manifest->chunks.at(0), [](auto, auto) { return ClientResult<void>{}; }));
    EXPECT_FALSE(fetched.has_value()) << c.what;
  }
}

TEST_F(RevocationTest, ChangingOnesOwnPasswordKeepsThisSessionAndEndsTheOthers) {
  start();
  auto elsewhere = login("ada@example.org", "ada-password");
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(net::block_on(ada_->set_password("another-password")).has_value());
  EXPECT_TRUE(net::block_on(ada_->list("ada/")).has_value());
  EXPECT_FALSE(net::block_on(elsewhere->list("ada/")).has_value());
  // Untouched accounts go on.
  EXPECT_TRUE(net::block_on(admin_->list("admin/")).has_value());
}

}  // namespace
}  // namespace kelvo::server
