// These tests talk to a real Secret Service; scripts/with-keyring runs them inside a private D-Bus
// session with a throwaway, unlocked GNOME keyring.
#include "desktop/kit/keychain.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <qt6keychain/keychain.h>

#include "desktop/kit/identifiers.h"

namespace kelvo {
namespace {

// The fixture skips every test when no D-Bus session bus is available.
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no D-Bus session: run under scripts/with-keyring";
    }
  }

  // server is a server string of this test alone, so tests running side by side never meet.
  static QString server(const char* suffix = "") {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // For example, the test ServersAreIndependent with suffix "1" uses
    // "ServersAreIndependent.test:1".
    return QStringLiteral("%1.test:%2").arg(QString::fromLatin1(test->name()), QString::fromLatin1(suffix));
  }

  // storeRaw writes `bytes` as the item of `server` directly, bypassing Keychain.
  static void storeRaw(const QString& server, const QByteArray& bytes) {
    // The raw item uses driveIdentifier as its service and the server string as its key.
    QKeychain::WritePasswordJob job(QString::fromLatin1(driveIdentifier));
    // The job lives on the stack, and auto-deletion would delete it again after it finishes.
    job.setAutoDelete(false);
    job.setKey(server);
    job.setBinaryData(bytes);
    QEventLoop loop;
    // Connecting before start means a job that finishes quickly still ends the loop.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    ASSERT_EQ(job.error(), QKeychain::NoError) << job.errorString().toStdString();
  }
};

TEST_F(KeychainTest, SaveReplacesAndAnEmptyTokenDeletes) {
  const QString s = server("7443");
  // Nothing is stored for a new server, so the load gives nullopt.
  EXPECT_EQ(Keychain::loadToken(s), std::nullopt);
  Keychain::saveToken(QStringLiteral("first"), s);
  EXPECT_EQ(Keychain::loadToken(s), QStringLiteral("first"));
  Keychain::saveToken(QStringLiteral("tøken ✓ 🔗"), s);
  EXPECT_EQ(Keychain::loadToken(s), QStringLiteral("tøken ✓ 🔗"));
  // An empty token removes the stored item instead of saving an empty string.
  Keychain::saveToken(QString(), s);
  EXPECT_EQ(Keychain::loadToken(s), std::nullopt);
  Keychain::saveToken(QString(), s);  // deleting nothing is fine
  EXPECT_EQ(Keychain::loadToken(s), std::nullopt);
}

TEST_F(KeychainTest, ServersAreIndependent) {
  const QString one = server("1");
  const QString two = server("2");
  Keychain::saveToken(QStringLiteral("token-one"), one);
  Keychain::saveToken(QStringLiteral("token-two"), two);
  // Deleting one server's token leaves the other server's item untouched.
  Keychain::saveToken(QString(), one);
  EXPECT_EQ(Keychain::loadToken(one), std::nullopt);
  EXPECT_EQ(Keychain::loadToken(two), QStringLiteral("token-two"));
  // Each test deletes what it saved, so the keyring keeps nothing between runs.
  Keychain::saveToken(QString(), two);
}

TEST_F(KeychainTest, TheServerStringIsMatchedExactlyWithItsLetterCase) {
  const QString lower = server("7443").toLower();
  const QString upper = server("7443").toUpper();
  Keychain::saveToken(QStringLiteral("lower"), lower);
  // A token saved under the lowercase string is not found under the uppercase one.
  EXPECT_EQ(Keychain::loadToken(upper), std::nullopt);
  Keychain::saveToken(QStringLiteral("upper"), upper);
  EXPECT_EQ(Keychain::loadToken(lower), QStringLiteral("lower"));
  EXPECT_EQ(Keychain::loadToken(upper), QStringLiteral("upper"));
  Keychain::saveToken(QString(), lower);
  Keychain::saveToken(QString(), upper);
}

TEST_F(KeychainTest, StoredBytesThatAreNotUtf8ReadAsNone) {
  const QString bad = server("bad");
  // storeRaw is needed because saveToken only takes text and so cannot store invalid UTF-8.
  storeRaw(bad, QByteArray("to\xff\xfeken"));
  EXPECT_EQ(Keychain::loadToken(bad), std::nullopt);

  const QString good = server("good");
  storeRaw(good, QStringLiteral("tøken").toUtf8());
  EXPECT_EQ(Keychain::loadToken(good), QStringLiteral("tøken")) << "the same path accepts valid bytes";

  // Cleanup of both items written by this test.
  Keychain::saveToken(QString(), bad);
  Keychain::saveToken(QString(), good);
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  // QKeychain jobs report through Qt's event loop, which needs an application object before any
  // test runs.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
