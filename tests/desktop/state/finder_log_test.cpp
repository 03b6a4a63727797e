// FinderLog: dated lines appended to a log with a fixed name in a folder every user can write,
// never through a link someone planted and never into someone else's file.
#include "desktop/state/finder_log.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {
namespace {

// Gives an empty array for a missing or unreadable file.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class FinderLogTest : public QObject {
  Q_OBJECT

 private slots:
  // Without a path the log goes to a fixed file in /tmp; every other test passes a path in its own
  // temporary folder.
  void theProductLogsToTheFixedPath() { QCOMPARE(FinderLog().path(), QStringLiteral("/tmp/kelvo-finder.log")); }

  void linesAreDatedAndAppendedToAPrivateFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvo-finder.log"));
    FinderLog log(path);
    log.append(QStringLiteral("requesting finder domain add"));
    log.append(QStringLiteral("domain add FAILED: è"));
    // Each append writes one line ending in a line feed, so two appends split into three parts,
    // the last empty.
    const QStringList lines = QString::fromUtf8(readFile(path)).split(u'\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[2], QString());
    // A line is a date, a time and the +0000 offset, then a space and the message; capture 1 is
    // the message, with è kept as UTF-8.
    const QRegularExpression dated(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000 (.*)$"));
    QCOMPARE(dated.match(lines[0]).captured(1), QStringLiteral("requesting finder domain add"));
    QCOMPARE(dated.match(lines[1]).captured(1), QStringLiteral("domain add FAILED: è"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, 0600u);
  }

  // The log path is a link to another file, and appending must not write through it into the
  // target.
  void aPlantedLinkIsNotFollowed() {
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("victim"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("precious\n") > 0);
    file.close();
    const QString path = dir.filePath(QStringLiteral("kelvo-finder.log"));
    QVERIFY(QFile::link(victim, path));
    FinderLog(path).append(QStringLiteral("domain add OK"));
    QCOMPARE(readFile(victim), QByteArray("precious\n"));
  }

  void anotherUsersFileIsLeftAlone() {
    // Only root can chown a file to another user. A world-writable log that another user owns must
    // not be appended to.
    if (::geteuid() != 0) QSKIP("needs to hand a file to another user");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvo-finder.log"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("theirs\n") > 0);
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    FinderLog(path).append(QStringLiteral("domain add OK"));
    QCOMPARE(readFile(path), QByteArray("theirs\n"));
  }
};

}  // namespace kelvo

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(kelvo::FinderLogTest)
#include "finder_log_test.moc"
