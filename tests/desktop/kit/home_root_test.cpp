/*
 * Checks HomeRoot, which keeps a name read from a file. path is the file's UTF-8 text trimmed of
 * whitespace, and prefix is that name plus "/", or empty when the name is empty. setPath writes
 * the bare name with mode 0600 only when it changes, and keeps the name in memory even when the
 * write fails. shared reads the home file in the kelvo folder.
 */
#include "desktop/kit/home_root.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/desktop/kit/temp_home.h"

namespace kelvo {
namespace {

using HomeRootTest = TempHome;

// A fresh HomeRoot is built on each pass, after the file is rewritten or removed. Unicode spaces
// such as U+00A0 and U+2028 are trimmed like ASCII ones, while inner spaces stay. A missing, empty
// or non-UTF-8 file gives an empty path and prefix.
TEST_F(HomeRootTest, ReadsTheTrimmedNameOnce) {
  struct Case {
    const char* name;
    std::optional<QByteArray> content;  // nothing: no file
    QString path;
    QString prefix;
  };
  const Case cases[] = {
      {"name and line feed", "alice\n", QStringLiteral("alice"), QStringLiteral("alice/")},
      {"spaces and CRLF around", " \t bob \r\n", QStringLiteral("bob"), QStringLiteral("bob/")},
      {"inner space kept", "ali ce", QStringLiteral("ali ce"), QStringLiteral("ali ce/")},
      {"Unicode spaces around",
       "\xc2\xa0"
       "carol\xe2\x80\xa8",
       QStringLiteral("carol"), QStringLiteral("carol/")},
      {"empty file", "", QString(), QString()},
      {"only a line feed", "\n", QString(), QString()},
      {"missing file", std::nullopt, QString(), QString()},
      {"not UTF-8", "al\xffice", QString(), QString()},
  };
  makeKelvo();
  const QString url = kelvo + QStringLiteral("/home");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(url);
    if (c.content) writeFile(url, *c.content);
    HomeRoot root(url);
    EXPECT_EQ(root.path(), c.path);
    EXPECT_EQ(root.prefix(), c.prefix);
  }
}

// The file still ends in its line feed, which shows setPath skipped the write because the name was
// unchanged.
TEST_F(HomeRootTest, SettingTheSameNameLeavesTheFileUntouched) {
  makeKelvo();
  const QString url = kelvo + QStringLiteral("/home");
  writeFile(url, "alice\n");
  HomeRoot root(url);
  root.setPath(QStringLiteral("alice"));
  EXPECT_EQ(readFile(url), QByteArray("alice\n")) << "a write would have dropped the line feed";
}

// The new name is written as raw UTF-8 with no trailing newline, and a second HomeRoot reads it
// back. Setting an empty name empties both the file and the prefix.
TEST_F(HomeRootTest, SettingANewNameWritesItWithoutLineBreak) {
  makeKelvo();
  const QString url = kelvo + QStringLiteral("/home");
  writeFile(url, "alice\n");
  HomeRoot root(url);
  root.setPath(QStringLiteral("élodie"));
  EXPECT_EQ(root.path(), QStringLiteral("élodie"));
  EXPECT_EQ(root.prefix(), QStringLiteral("élodie/"));
  EXPECT_EQ(readFile(url), QStringLiteral("élodie").toUtf8());
  EXPECT_EQ(modeOf(url), 0600);
  EXPECT_EQ(HomeRoot(url).path(), QStringLiteral("élodie")) << "the next process reads it back";

  root.setPath(QString());
  EXPECT_EQ(root.prefix(), QString());
  EXPECT_EQ(readFile(url), QByteArray());
}

// The kelvo folder does not exist, so the write cannot succeed, yet path and prefix still report
// the new name.
TEST_F(HomeRootTest, AFailedWriteKeepsTheNameInMemory) {
  HomeRoot root(kelvo + QStringLiteral("/home"));
  root.setPath(QStringLiteral("dave"));
  EXPECT_EQ(root.path(), QStringLiteral("dave"));
  EXPECT_EQ(root.prefix(), QStringLiteral("dave/"));
  EXPECT_FALSE(QFile::exists(kelvo)) << "the folder is not created here";
}

// The name is written to the fixture's kelvo folder, and shared must find it there.
TEST_F(HomeRootTest, SharedReadsTheHomeFileOfTheRealHome) {
  makeKelvo();
  writeFile(kelvo + QStringLiteral("/home"), "erin\n");
  EXPECT_EQ(HomeRoot::shared().prefix(), QStringLiteral("erin/"));
}

}  // namespace
}  // namespace kelvo
