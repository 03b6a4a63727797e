// TempHome: a test fixture whose real home directory and temporary directory are fresh folders,
// so the files of ~/.kelvo and /tmp/finder.log never touch the user's own.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "desktop/kit/drive_config.h"

namespace kelvo {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    home = root_.filePath(QStringLiteral("home"));
    tmp = root_.filePath(QStringLiteral("tmp"));
    kelvo = home + QStringLiteral("/.kelvo");
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_TRUE(QDir().mkpath(tmp));
    savedTmpdir_ = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp));
    DriveConfig::overrideRealHome(home);
  }

  void TearDown() override {
    DriveConfig::overrideRealHome(QString());
    if (savedTmpdir_.isNull()) {
      qunsetenv("TMPDIR");
    } else {
      qputenv("TMPDIR", savedTmpdir_);
    }
  }

  void makeKelvo() const { ASSERT_TRUE(QDir().mkpath(kelvo)); }

  static void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  static QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
  }

  // modeOf is the permission bits of `path`, or -1 when it does not exist.
  static int modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  static ino_t inodeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_ino;
  }

  // entriesOf lists the names in `folder`, hidden ones included.
  static QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  }

  QString home;   // the real home directory of the code under test
  QString kelvo;  // home + "/.kelvo"
  QString tmp;    // the temporary directory of the code under test

 private:
  QTemporaryDir root_;
  QByteArray savedTmpdir_;
};

}  // namespace kelvo
