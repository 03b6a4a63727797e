// One instance per user: the first claim listens, a later one reaches it and asks for the window,
// a socket left by a crashed instance does not block the next start, and a folder other people
// could enter is not trusted.
#include "desktop/app/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvo {

// Each test uses its own QTemporaryDir, so instances from different tests never share a folder or
// socket.
class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void secondClaimRaisesTheFirst() {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("instance"));
    SingleInstance first(folder);
    // The folder does not exist yet; the primary claim creates it without group or other read and
    // execute bits.
    QCOMPARE(first.claim(), SingleInstance::Role::Primary);
    QFileInfo info(folder);
    QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
             QFile::Permissions());
    // The spy is attached after the first claim and before the second, so it counts only requests
    // from later launches.
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);

    SingleInstance second(folder);
    QCOMPARE(second.claim(), SingleInstance::Role::Secondary);
    // wait runs the event loop for up to 5 s, which lets the primary accept the second instance's
    // connection and read its request.
    QVERIFY(raised.wait(5000));
    QCOMPARE(raised.size(), 1);

    // Every later launch is heard, and the first keeps its place.
    SingleInstance third(folder);
    // A third claim is still Secondary, and QTRY_COMPARE polls until the raise count reaches 2.
    QCOMPARE(third.claim(), SingleInstance::Role::Secondary);
    QTRY_COMPARE(raised.size(), 2);
  }

  void aStaleSocketDoesNotBlockStartUp() {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("instance"));
    QVERIFY(QDir().mkdir(folder));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // What a crashed instance leaves: a bound socket file nobody listens on.
    SingleInstance probe(folder);
    // probe never claims; it is used only to learn where a claim would put its socket.
    const QByteArray path = QFile::encodeName(probe.socketPath());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
    // Binding without listening, then closing, leaves a socket file that refuses connections.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    QVERIFY(QFile::exists(probe.socketPath()));

    SingleInstance next(folder);
    // Despite the leftover file the claim is Primary, and the later claim below proves it really
    // listens.
    QCOMPARE(next.claim(), SingleInstance::Role::Primary);
    QSignalSpy raised(&next, &SingleInstance::raiseRequested);
    SingleInstance later(folder);
    QCOMPARE(later.claim(), SingleInstance::Role::Secondary);
    QVERIFY(raised.wait(5000));
  }

  void anOpenFolderIsMadePrivate() {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("instance"));
    QVERIFY(QDir().mkdir(folder));
    // The folder starts open to everyone. After the claim, its permission bits, masked with 0777,
    // must be exactly 0700.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    SingleInstance instance(folder);
    QCOMPARE(instance.claim(), SingleInstance::Role::Primary);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
  }

  void aPlantedLinkIsNotFollowed() {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkdir(target));
    const QString folder = dir.filePath(QStringLiteral("instance"));
    // The folder is a symbolic link to another directory. The claim gives up as Alone and creates
    // no socket in the link's target.
    QVERIFY(QFile::link(target, folder));
    SingleInstance instance(folder);
    QCOMPARE(instance.claim(), SingleInstance::Role::Alone);
    QVERIFY(!QFile::exists(target + QStringLiteral("/instance.sock")));
  }

  // Argument lists include the program name first. Only --enable-finder, --reset-finder and
  // --signal-finder are passed on, in first-seen order, with duplicates and unknown options such
  // as -x dropped.
  void driveOptionsAreHandedOver_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("options");
    QTest::addRow("plain launch: raise") << QStringList{"kelvo-drive"} << QStringList();
    QTest::addRow("one option") << QStringList{"kelvo-drive", "--signal-finder"} << QStringList{"--signal-finder"};
    QTest::addRow("all three, others dropped")
        << QStringList{"kelvo-drive", "--enable-finder", "-x", "--reset-finder", "--signal-finder", "--enable-finder"}
        << QStringList{"--enable-finder", "--reset-finder", "--signal-finder"};
  }

  void driveOptionsAreHandedOver() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, options);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("instance"));
    SingleInstance first(folder);
    QCOMPARE(first.claim({QStringLiteral("kelvo-drive"), QStringLiteral("--enable-finder")}),
             SingleInstance::Role::Primary);
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);
    QSignalSpy handed(&first, &SingleInstance::optionsReceived);
    SingleInstance later(folder);
    QCOMPARE(later.claim(arguments), SingleInstance::Role::Secondary);
    // Exactly one signal fires: a raise when no known options are given, otherwise the options
    // alone.
    QTRY_COMPARE(raised.size() + handed.size(), 1);
    if (options.isEmpty()) {
      QCOMPARE(raised.size(), 1);
    } else {
      QCOMPARE(handed.size(), 1);  // options alone bring no window forward
      // handed.first() is the first emission's argument list, and its first entry is the
      // QStringList of options.
      QCOMPARE(handed.first().first().toStringList(), options);
    }
  }

  void strangersAreNotHeard_data() {
    QTest::addColumn<QByteArray>("request");
    // Requests that end in a newline are either unknown words, an options request with no options,
    // or raise with an extra word; the others never end their line.
    QTest::addRow("noise") << QByteArray(200, 'x');
    QTest::addRow("no line end") << QByteArray("raise");
    QTest::addRow("unknown option") << QByteArray("options --signal-finder --rm-rf\n");
    QTest::addRow("options without any") << QByteArray("options\n");
    QTest::addRow("raise with more") << QByteArray("raise now\n");
  }

  void strangersAreNotHeard() {
    QFETCH(QByteArray, request);
    // Anything but a well-formed request changes nothing.
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("instance"));
    SingleInstance first(folder);
    QCOMPARE(first.claim(), SingleInstance::Role::Primary);
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);
    QSignalSpy handed(&first, &SingleInstance::optionsReceived);
    QLocalSocket socket;
    socket.connectToServer(first.socketPath());
    QVERIFY(socket.waitForConnected(2000));
    socket.write(request);
    QVERIFY(socket.waitForBytesWritten(2000));
    socket.disconnectFromServer();
    // 300 ms gives the primary time to read and reject the request before the spies are checked.
    QTest::qWait(300);
    QCOMPARE(raised.size(), 0);
    QCOMPARE(handed.size(), 0);
  }

  void defaultFolderIsInTheRuntimeFolder() {
    // The variable is process-wide, so it is saved and put back for the tests that follow.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", "/run/user/4242");
    QCOMPARE(SingleInstance::defaultFolder(), QStringLiteral("/run/user/4242/ch.kelvo.drive"));
    qunsetenv("XDG_RUNTIME_DIR");
    // With the variable unset, the folder name carries the user id; for example, uid 1000 gives
    // ".../ch.kelvo.drive-1000".
    QVERIFY(SingleInstance::defaultFolder().endsWith(QStringLiteral("/ch.kelvo.drive-") + QString::number(::getuid())));
    qputenv("XDG_RUNTIME_DIR", saved);
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::SingleInstanceTest)
#include "single_instance_test.moc"
