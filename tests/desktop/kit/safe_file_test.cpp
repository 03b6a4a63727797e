/*
 * Tests the file helpers in safe_file against a fresh home. writeFileAtomically leaves a 0600 file
 * and replaces an old one whole through a rename, removing its temporary file on failure.
 * readWholeFile refuses files over a size limit, and makeFolders creates missing parents. Failures
 * report an errno code, plus the operation or path that failed.
 */
#include "desktop/kit/safe_file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/desktop/kit/temp_home.h"

namespace kelvo {
namespace {

using SafeFileTest = TempHome;

TEST_F(SafeFileTest, WriteCreatesAPrivateFileAndReplacesAnOldOneWhole) {
  const QString path = home + QStringLiteral("/state.json");
  ASSERT_TRUE(writeFileAtomically(path, "first"));
  EXPECT_EQ(readFile(path), QByteArray("first"));
  EXPECT_EQ(modeOf(path), 0600);

  // The mode is widened so the next write shows the result is reset to 0600 rather than keeping
  // the old bits.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0664), 0);
  const ino_t before = inodeOf(path);
  ASSERT_TRUE(writeFileAtomically(path, "second"));
  EXPECT_EQ(readFile(path), QByteArray("second"));
  EXPECT_EQ(modeOf(path), 0600);
  // A new inode shows the content went to a new file that replaced the old name.
  EXPECT_NE(inodeOf(path), before) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(entriesOf(home), QStringList{QStringLiteral("state.json")});
}

TEST_F(SafeFileTest, WriteFailuresLeaveNothingBehind) {
  const auto noFolder = writeFileAtomically(home + QStringLiteral("/missing/state.json"), "x");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().code, ENOENT);

  const QString folder = home + QStringLiteral("/taken");
  ASSERT_TRUE(QDir().mkpath(folder));
  // The path is an existing folder: the temporary file gets written, the rename onto the folder
  // fails, and the temporary file must be removed.
  const auto onFolder = writeFileAtomically(folder, "x");
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(onFolder.error().operation, QStringLiteral("rename"));
  EXPECT_EQ(entriesOf(home), QStringList{QStringLiteral("taken")}) << "the temporary file is removed";
}

TEST_F(SafeFileTest, ReadIsBounded) {
  const QString path = home + QStringLiteral("/data");
  writeFile(path, QByteArray(100, 'x'));
  EXPECT_EQ(readWholeFile(path, 100).value_or(QByteArray()), QByteArray(100, 'x'));
  // The limit is inclusive: 100 bytes read with a limit of 100, and a limit of 99 fails with
  // EFBIG.
  EXPECT_EQ(readWholeFile(path, 99).error().code, EFBIG);
  EXPECT_EQ(readWholeFile(home, 100).error().code, EISDIR);
  EXPECT_EQ(readWholeFile(home + QStringLiteral("/none"), 100).error().code, ENOENT);
  writeFile(path, QByteArray());
  // An empty file reads as empty bytes, not as an error; the "unread" fallback would show a
  // failure.
  EXPECT_EQ(readWholeFile(path, 100).value_or(QByteArray("unread")), QByteArray());
}

TEST_F(SafeFileTest, MakeFoldersCreatesMissingParentsOnly) {
  const QString nested = home + QStringLiteral("/a/b/c");
  ASSERT_TRUE(makeFolders(nested));
  EXPECT_TRUE(QFileInfo(nested).isDir());
  EXPECT_TRUE(makeFolders(nested)) << "an existing folder is fine";

  writeFile(home + QStringLiteral("/file"), "x");
  const auto blocked = makeFolders(home + QStringLiteral("/file/d"));
  ASSERT_FALSE(blocked);
  // The error names the first path part that blocks, the file, not the folder that was asked for.
  EXPECT_EQ(blocked.error().path, home + QStringLiteral("/file"));
  EXPECT_EQ(blocked.error().code, ENOTDIR);
}

}  // namespace
}  // namespace kelvo
