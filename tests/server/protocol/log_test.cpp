// What the real kelvo-server writes on standard error: a line for every connection and every
// request with its outcome, and never a password, a token or a recovery photo hash, whatever the
// requests and sign-ins that carry them.
#include "server/protocol/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/net/runtime.h"
#include "tests/support/server_process.h"
#include "tests/support/test_content.h"

namespace kelvo::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The search resumes one past each match, so overlapping matches count: count("aaa", "aa") is 2.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The cast through unsigned char keeps non-ASCII bytes from reaching std::toupper as negative
// values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ServerLogTest, NamesEveryConnectionAndRequestButNoSecret) {
  auto server = kelvo::testing::ServerProcess::create();
  server->start();
  const auto options = server->connect_options();
  // Two hex photo hashes; far_photo is used for a recovery that is expected to fail.
  const std::string photo = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string far_photo = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";
  const std::string new_password = "a new secret of the admin";
  const std::string zoe_password = "zoe's first secret", zoe_password2 = "zoe's second secret";
  std::vector<std::string> tokens;
  // connections tallies every connection the server should log, refused sign-ins included.
  std::size_t connections = 0;

  auto admin =
      net::block_on(KelvoConnection::login(server->address(), server->admin_email, server->admin_password, options));
  ++connections;
  ASSERT_TRUE(admin.has_value()) << admin.error().message;
  auto& c = *admin;
  tokens.push_back(c->granted_token().value());
  const auto file = server->data_dir().parent_path() / "up";
  kelvo::testing::write_file(file, kelvo::testing::random_bytes(3000, 1));
  ASSERT_TRUE(net::block_on(c->put_file(file.string(), "admin/a.bin", nullptr)).has_value());
  EXPECT_FALSE(net::block_on(c->stat("admin/none")).has_value());
  // A key carrying a newline and a fake log line; it must be logged escaped, never as a line of
  // its own.
  EXPECT_FALSE(net::block_on(c->stat("admin/x\n2026-01-01T00:00:00Z server forged")).has_value());
  ASSERT_TRUE(net::block_on(c->set_recovery_photo(photo)).has_value());
  ASSERT_TRUE(net::block_on(c->set_password(new_password)).has_value());
  ASSERT_TRUE(net::block_on(c->admin_create_user("zoe", "zoe@example.org", zoe_password, false)).has_value());
  ASSERT_TRUE(net::block_on(c->admin_set_credentials("zoe", "zoe@example.org", zoe_password2)).has_value());

  auto again = net::block_on(KelvoConnection::connect(server->address(), tokens[0], options));
  ++connections;
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(net::block_on((*again)->list("admin/")).has_value());
  auto recovered = net::block_on(KelvoConnection::recover(server->address(), server->admin_email, photo, options));
  ++connections;
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
  tokens.push_back((*recovered)->granted_token().value());
  EXPECT_FALSE(net::block_on(KelvoConnection::recover(server->address(), server->admin_email, far_photo, options)));
  EXPECT_FALSE(net::block_on(KelvoConnection::login(server->address(), "zoe@example.org", zoe_password, options)));
  EXPECT_FALSE(net::block_on(KelvoConnection::connect(server->address(), tokens[0] + "x", options)));
  // The three refused attempts each opened a connection, hence three more.
  connections += 3;

  // Replacing the results drops the last references to the connections, so the client closes them
  // and the server logs each close.
  admin = std::unexpected(KelvoError::other("dropped"));
  again = std::unexpected(KelvoError::other("dropped"));
  recovered = std::unexpected(KelvoError::other("dropped"));
  // Every connection has been let go: wait for the server to log each close.
  auto closes = [](const std::string& log) { return count(log, " closed\n") + count(log, " closed: "); };
  // Polls for up to 500 × 10 ms, five seconds, until every close is logged; the server must then
  // stop with status 0.
  for (int i = 0; i < 500 && closes(server->log()) < connections; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->stop(), 0);
  const std::string log = server->log();

  // Each connection, refused or not, gives exactly one connected line and one close.
  EXPECT_EQ(count(log, " connected from "), connections) << log;
  EXPECT_EQ(closes(log), connections) << log;
  // A failed sign-in shows only "e-mail#" and what follows, not the address, and the forged key
  // appears with its newline written as \x0a.
  for (const char* line :
       {"signed in as admin (admin)", "PutManifest -> Want", "CommitManifest -> Ack",
        "Stat -> error 404: no such key: admin/none", "SelfRpc set_photo -> SelfReply",
        "SelfRpc set_password -> SelfReply", "AdminRpc create -> AdminReply", "AdminRpc set_credentials -> AdminReply",
        "List -> ListOk", "sign-in refused: invalid credentials", "sign-in refused: invalid or expired token",
        "recovery photo accepted for admin from 127.0.0.1", "sign-in failed: e-mail#",
        "admin/x\\x0a2026-01-01T00:00:00Z server forged"})
    EXPECT_THAT(log, HasSubstr(line));

  // Upper-case forms of the photo hashes are included so that a hash logged in either case is
  // caught.
  std::vector<std::string> secrets{server->admin_password, new_password,    zoe_password,
                                   zoe_password2,          photo,           far_photo,
                                   upper(photo),           upper(far_photo)};
  secrets.insert(secrets.end(), tokens.begin(), tokens.end());
  for (const std::string& secret : secrets) EXPECT_THAT(log, Not(HasSubstr(secret))) << "logged: " << secret;
  EXPECT_THAT(log, Not(HasSubstr("zoe@example.org"))) << "an e-mail address of a failed sign-in is logged";
  // No log line may begin with the text smuggled in after the newline.
  EXPECT_THAT(log, Not(HasSubstr("\nserver forged")));
}

TEST(ServerLogTest, ControlCharactersAndBackslashesAreWrittenAsEscapes) {
  struct Case {
    std::string raw, logged;
  };
  // Control characters, DEL and the backslash become \xNN in lowercase hex, so a literal "\x0a" in
  // a key cannot pass for an escaped newline; multibyte UTF-8 passes through unchanged, and the
  // NUL case is built with an explicit length of 7 so the string keeps its bytes after the NUL.
  const Case cases[] = {
      {"plain/key.txt", "plain/key.txt"},          {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0end", 7), "nul\\x00end"}, {"esc\x1b[2Jdel\x7f", "esc\\x1b[2Jdel\\x7f"},
      {"back\\slash", "back\\x5cslash"},           {"caffè ☕", "caffè ☕"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_log(c.raw), c.logged) << c.raw;
}

}  // namespace
}  // namespace kelvo::server
