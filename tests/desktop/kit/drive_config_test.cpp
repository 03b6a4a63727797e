/*
 * Checks DriveConfig against the TempHome fixture's throwaway home, using its kelvo, home and tmp
 * paths and its file helpers. save must write compact JSON with mode 0600 into a private kelvo
 * folder. load must return what save wrote, or nothing, logging a dated reason to finder.log.
 * debugTrace appends dated lines to that log and turns to the temporary directory when the folder
 * is missing or the log is a symbolic link. realHome must come from the password database, not
 * from $HOME.
 */
#include "desktop/kit/drive_config.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <pwd.h>
#include <unistd.h>
#include <cerrno>

#include "tests/desktop/kit/temp_home.h"

namespace kelvo {
namespace {

using DriveConfigTest = TempHome;

// logLine matches exactly one line of the diagnostic log whose message starts with `message`.
QRegularExpression logLine(const QString& message) {
  // The pattern is anchored at both ends and ends in a single line feed, so the whole subject must
  // be exactly one line: a UTC timestamp, the [kit_tests] tag, the escaped message, then anything
  // up to the line feed.
  return QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 \[kit_tests\] )") +
                            QRegularExpression::escape(message) + QStringLiteral("[^\n]*\n$"));
}

// The expected bytes fix the member order (server, then token) and the absence of spaces. A single
// entry in the folder shows that any temporary file used while writing is gone.
TEST_F(DriveConfigTest, SaveCreatesTheFolderAndAPrivateCompactFile) {
  const DriveConfig config{QStringLiteral("drive.example.ch:7443"), QStringLiteral("t0ken")};
  ASSERT_TRUE(config.save());

  const QString path = kelvo + QStringLiteral("/connection.json");
  EXPECT_EQ(DriveConfig::configURL().toLocalFile(), path);
  EXPECT_EQ(readFile(path), QByteArray(R"({"server":"drive.example.ch:7443","token":"t0ken"})"));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(kelvo) & 0077, 0) << "the folder holding the token is private";
  EXPECT_EQ(entriesOf(kelvo), QStringList{QStringLiteral("connection.json")}) << "no temporary file left";
}

// Starting from a 0644 file shows that save replaces an existing file and leaves it at 0600, not
// at the old mode.
TEST_F(DriveConfigTest, SaveReplacesAnOlderFileAndNarrowsItsPermissions) {
  makeKelvo();
  const QString path = kelvo + QStringLiteral("/connection.json");
  writeFile(path, QByteArray(R"({"server":"old:1","token":"old"})"));
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);

  const DriveConfig config{QStringLiteral("new:7443"), QStringLiteral("new")};
  ASSERT_TRUE(config.save());
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(DriveConfig::load(), config);
}

TEST_F(DriveConfigTest, LoadReturnsWhatSaveWrote) {
  // The token holds a quote, a slash, a backslash, non-ASCII letters and a line feed, and the
  // server is a bracketed IPv6 address, so the round trip exercises JSON escaping in both
  // directions.
  const DriveConfig config{QStringLiteral("[::1]:7443"), QStringLiteral("tök\"en/\\ ✓\n")};
  ASSERT_TRUE(config.save());
  EXPECT_EQ(DriveConfig::load(), config);
}

TEST_F(DriveConfigTest, LoadIgnoresOtherMembersAndTheirOrder) {
  makeKelvo();
  writeFile(kelvo + QStringLiteral("/connection.json"), R"({"token":"b","version":2,"server":"a"})");
  EXPECT_EQ(DriveConfig::load(), (DriveConfig{QStringLiteral("a"), QStringLiteral("b")}));
}

// Each case must yield nullopt and exactly one log line beginning "read <path> failed: " plus the
// case's reason. An empty reason matches only that prefix and leaves the rest of the line open.
TEST_F(DriveConfigTest, LoadOfABadFileGivesNothingAndLogsWhy) {
  struct Case {
    const char* name;
    std::optional<QByteArray> content;  // nothing: no file at all
    const char* error;                  // the start of the logged reason
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "No such file or directory"},
      {"no token", R"({"server":"a"})", R"(member "token" is missing or not a string)"},
      {"token not a string", R"({"server":"a","token":7})", R"(member "token" is missing or not a string)"},
      {"no server", R"({"token":"t"})", R"(member "server" is missing or not a string)"},
      {"not JSON", "server=a", ""},
      {"empty", "", ""},
      {"an array", R"(["a","b"])", "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeKelvo();
    const QString path = kelvo + QStringLiteral("/connection.json");
    // Both the config and the log are deleted on every pass, because logLine accepts only a log
    // that holds a single line.
    QFile::remove(path);
    QFile::remove(kelvo + QStringLiteral("/finder.log"));
    if (c.content) writeFile(path, *c.content);

    EXPECT_EQ(DriveConfig::load(), std::nullopt);
    const QString log = QString::fromUtf8(readFile(kelvo + QStringLiteral("/finder.log")));
    const QString message = QStringLiteral("read ") + path + QStringLiteral(" failed: ") + QString::fromUtf8(c.error);
    EXPECT_TRUE(logLine(message).match(log).hasMatch()) << log.toStdString();
  }
}

TEST_F(DriveConfigTest, SaveReportsTheFailingStep) {
  // A regular file where the kelvo folder belongs makes mkdir fail with ENOTDIR. The error keeps
  // the operation and errno, and toString formats them as "operation path: system message".
  writeFile(kelvo, "a file where the folder should be");
  const auto saved = DriveConfig{QStringLiteral("a"), QStringLiteral("b")}.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().operation, QStringLiteral("mkdir"));
  EXPECT_EQ(saved.error().code, ENOTDIR);
  EXPECT_EQ(toString(saved.error()), QStringLiteral("mkdir ") + kelvo + QStringLiteral(": Not a directory"));
}

// Two calls must give two dated lines in order, with the non-ASCII text kept as UTF-8. The log is
// 0600, and nothing is written to the temporary directory while the folder exists.
TEST_F(DriveConfigTest, DebugTraceAppendsDatedLinesToAPrivateLog) {
  makeKelvo();
  DriveConfig::debugTrace(QStringLiteral("first"));
  DriveConfig::debugTrace(QStringLiteral("second ✓"));

  const QString path = kelvo + QStringLiteral("/finder.log");
  const QStringList lines = QString::fromUtf8(readFile(path)).split(u'\n');
  ASSERT_EQ(lines.size(), 3);  // two lines and what follows the last line feed
  EXPECT_TRUE(logLine(QStringLiteral("first")).match(lines[0] + u'\n').hasMatch()) << lines[0].toStdString();
  EXPECT_TRUE(logLine(QStringLiteral("second ✓")).match(lines[1] + u'\n').hasMatch()) << lines[1].toStdString();
  EXPECT_EQ(lines[2], QString());
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_FALSE(QFile::exists(tmp + QStringLiteral("/finder.log")));
}

// With no kelvo folder, the line must land in tmp/finder.log and the folder must stay uncreated.
TEST_F(DriveConfigTest, DebugTraceFallsBackToTheTemporaryDirectory) {
  DriveConfig::debugTrace(QStringLiteral("no folder"));
  EXPECT_FALSE(QFile::exists(kelvo)) << "the folder is never created for the log";
  EXPECT_TRUE(logLine(QStringLiteral("no folder"))
                  .match(QString::fromUtf8(readFile(tmp + QStringLiteral("/finder.log"))))
                  .hasMatch());
}

// The link points at a file that does not exist, so its absence afterwards shows the trace did not
// follow the link but went to the temporary directory instead.
TEST_F(DriveConfigTest, DebugTraceNeverWritesThroughASymbolicLink) {
  makeKelvo();
  const QString target = home + QStringLiteral("/elsewhere");
  ASSERT_TRUE(QFile::link(target, kelvo + QStringLiteral("/finder.log")));
  DriveConfig::debugTrace(QStringLiteral("redirected"));
  EXPECT_FALSE(QFile::exists(target));
  EXPECT_TRUE(logLine(QStringLiteral("redirected"))
                  .match(QString::fromUtf8(readFile(tmp + QStringLiteral("/finder.log"))))
                  .hasMatch());
}

// The override is set to an empty string before realHome is read, and HOME is pointed at the
// fixture's home. HOME is restored before any assertion, so a failing ASSERT cannot leave it
// changed.
TEST_F(DriveConfigTest, RealHomeComesFromTheUserDatabaseNotFromHome) {
  DriveConfig::overrideRealHome(QString());
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", QFile::encodeName(home));
  const QString real = DriveConfig::realHome().toLocalFile();
  qputenv("HOME", savedHome);

  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // cleanPath normalises the password-database directory, for example by dropping a trailing
  // slash, before comparing.
  EXPECT_EQ(real, QDir::cleanPath(QFile::decodeName(entry->pw_dir)));
  EXPECT_EQ(DriveConfig::configURL().toLocalFile(), real + QStringLiteral("/.kelvo/connection.json"));
}

}  // namespace
}  // namespace kelvo
