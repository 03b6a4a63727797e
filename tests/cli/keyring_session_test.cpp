// The session of `kelvo` in the Secret Service: login keeps the token in the item the desktop
// application reads, later commands sign in with it, logout ends it on the server and deletes it.
// scripts/with-keyring runs these inside a private D-Bus session with a throwaway, unlocked GNOME
// keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <algorithm>
#include <filesystem>

#include "core/net/runtime.h"
#include "desktop/kit/keychain.h"
#include "tests/cli/kelvo_process.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// qt gives Keychain the application object it waits in.
QCoreApplication& qt() {
  static int argc = 1;
  static char name[] = "kelvo_cli_keyring_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

class KeyringSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no D-Bus session: run under scripts/with-keyring";
    qt();
    char pattern[] = "/tmp/kelvo-cli-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    server = start_server(dir / "server");
    ASSERT_TRUE(server);
    kelvo = std::make_unique<KelvoRunner>(dir / "home", *server, /*keyring=*/true);
  }
  void TearDown() override {
    if (server) Keychain::saveToken(QString(), account());
    kelvo.reset();
    server.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  QString account() const { return QString::fromStdString(server->address()); }

  Finished login(const std::vector<std::string>& how, const std::string& input = "") {
    std::vector<std::string> args{"--json", "login", "--email", server->admin_email};
    args.insert(args.end(), how.begin(), how.end());
    return kelvo->run(args, KelvoCall().input(input));
  }

  fs::path dir;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<KelvoRunner> kelvo;
};

TEST_F(KeyringSessionTest, LoginKeepsTheSessionAndLogoutForgetsIt) {
  auto in = login({"--password-stdin"}, server->admin_password + "\n");
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(json::parse(in.out),
            (json{{"identity", "admin@example.org"}, {"home", "admin"}, {"admin", true}, {"token", true}}));

  // The token is in the application's item for this server, and nowhere in the output.
  const auto stored = Keychain::loadToken(account());
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(in.out, Not(HasSubstr(stored->toStdString())));

  auto me = kelvo->run({"--json", "whoami"});
  EXPECT_EQ(me.status, 0) << me.err;
  EXPECT_EQ(json::parse(me.out)["identity"], "admin@example.org");

  // A session the application stored serves the command-line client too.
  Keychain::saveToken(QString::fromStdString(login_token(*server, server->admin_email, server->admin_password)),
                      account());
  EXPECT_EQ(kelvo->run({"whoami"}).status, 0);

  auto out = kelvo->run({"logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "signed out of " + server->address() + "\n");
  EXPECT_EQ(Keychain::loadToken(account()), std::nullopt);
  auto after = kelvo->run({"whoami"});
  EXPECT_EQ(after.status, 1);
  EXPECT_THAT(after.err, StartsWith("kelvo: not signed in to " + server->address()));
}

// Logout ends the session on the server too: its token no longer signs in. A server out of reach
// cannot be told, and the session is forgotten here all the same.
TEST_F(KeyringSessionTest, LogoutRevokesTheTokenOnTheServer) {
  ASSERT_EQ(login({"--password-stdin"}, server->admin_password + "\n").status, 0);
  const auto token = Keychain::loadToken(account());
  ASSERT_TRUE(token.has_value());
  auto out = kelvo->run({"logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, "signed out of " + server->address() + "\n");
  auto refused =
      net::block_on(KelvoConnection::connect(server->address(), token->toStdString(), server->connect_options()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, StartsWith("server error 401: "));

  const std::string nowhere = "no-such-host.invalid:7443";
  Keychain::saveToken(QStringLiteral("a-session-elsewhere"), QString::fromStdString(nowhere));
  auto offline = kelvo->run({"--server", nowhere, "logout"}, KelvoCall().no_server_option());
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_THAT(offline.err, StartsWith("kelvo: could not tell the server to end the session: connection failed: "));
  EXPECT_EQ(std::count(offline.err.begin(), offline.err.end(), '\n'), 1) << offline.err;
  EXPECT_EQ(offline.out, "signed out of " + nowhere + "\n");
  EXPECT_EQ(Keychain::loadToken(QString::fromStdString(nowhere)), std::nullopt);
}

TEST_F(KeyringSessionTest, LoginWithTheRecoveryPhoto) {
  ASSERT_EQ(login({"--password-stdin"}, server->admin_password + "\n").status, 0);
  auto set = kelvo->run({"photo", "set", KELVO_TEST_PHOTO});
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_EQ(kelvo->run({"logout"}).status, 0);

  auto in = login({"--photo", KELVO_TEST_PHOTO});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(json::parse(in.out)["token"], true);
  EXPECT_EQ(kelvo->run({"whoami"}).status, 0);

  auto both = login({"--photo", KELVO_TEST_PHOTO, "--password-stdin"}, "x\n");
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.err, StartsWith("kelvo: "));
}

TEST_F(KeyringSessionTest, AFailedLoginKeepsTheSessionThereWas) {
  ASSERT_EQ(login({"--password-stdin"}, server->admin_password + "\n").status, 0);
  const auto stored = Keychain::loadToken(account());
  auto wrong = login({"--password-stdin"}, "wrong\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, StartsWith("kelvo: server error 401: "));
  EXPECT_EQ(Keychain::loadToken(account()), stored);
}

}  // namespace
}  // namespace kelvo::testing
