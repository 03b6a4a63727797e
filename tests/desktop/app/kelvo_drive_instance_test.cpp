// One kelvo-drive per user: a second launch ends at once, and the running one brings its hidden
// main window back. Two real processes share one runtime folder.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "desktop/app/kelvo_drive_app.h"
#include "tests/desktop/qml/gui_test_main.h"

namespace kelvo {

class KelvoDriveInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void secondLaunchRaisesTheFirst() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs a display (scripts/test runs the suite under Xvfb)");
    QTemporaryDir dir;
    // The first instance hides its window, then waits for it to come back.
    QFile automation(dir.filePath("first.qml"));
    QVERIFY(automation.open(QIODevice::WriteOnly));
    automation.write(R"(
import QtQuick
import Kelvo

Item {
    property var window
    property int ticks: 0
    property bool hidden: false
    Timer {
        interval: 100; repeat: true; running: true
        onTriggered: {
            if (++ticks > 300) { Automation.say("never raised"); Automation.finish(3) }
            if (!hidden && ticks > 3) { window.hide(); hidden = true; Automation.say("hidden") }
            else if (hidden && window.visible) { Automation.say("raised"); Automation.finish(0) }
        }
    }
}
)");
    automation.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath("runtime"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath("config"));
    env.insert(QStringLiteral("HOME"), dir.filePath("home"));
    env.insert(QStringLiteral("KELVO_DEFAULT_SERVER"), QStringLiteral("localhost:1"));
    QDir().mkpath(dir.filePath("home"));
    QDir().mkpath(dir.filePath("runtime"));
    QFile::setPermissions(dir.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcess first;
    QProcessEnvironment firstEnv = env;
    firstEnv.insert(QStringLiteral("KELVO_DRIVE_AUTOMATION"), dir.filePath("first.qml"));
    first.setProcessEnvironment(firstEnv);
    first.start(QStringLiteral(KELVO_DRIVE_PROGRAM), {});
    QVERIFY(first.waitForStarted());
    QString out;
    QVERIFY(QTest::qWaitFor(
        [&] {
          out += QString::fromUtf8(first.readAllStandardOutput());
          return out.contains(QStringLiteral("hidden")) || first.state() == QProcess::NotRunning;
        },
        60'000));
    QVERIFY2(out.contains(QStringLiteral("hidden")), qPrintable(out + QString::fromUtf8(first.readAllStandardError())));

    // The second launch finds the first, tells it, and ends without a window of its own.
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(KELVO_DRIVE_PROGRAM), {});
    QVERIFY(second.waitForFinished(20'000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    QVERIFY(first.waitForFinished(30'000));
    out += QString::fromUtf8(first.readAllStandardOutput());
    QVERIFY2(out.contains(QStringLiteral("raised")), qPrintable(out + QString::fromUtf8(first.readAllStandardError())));
    QCOMPARE(first.exitCode(), 0);

    // Gone, the first leaves its socket behind; the next launch starts as the first again. Without
    // a tray it says so in the notice line, and closing its window ends it.
    QProcess third;
    QProcessEnvironment thirdEnv = env;
    thirdEnv.insert(QStringLiteral("KELVO_DRIVE_AUTOMATION"), dir.filePath("third.qml"));
    QFile closing(dir.filePath("third.qml"));
    QVERIFY(closing.open(QIODevice::WriteOnly));
    closing.write(R"(
import QtQuick
import Kelvo

Item {
    property var window
    property var tray
    Timer {
        running: true; interval: 300
        onTriggered: {
            Automation.say("started")
            if (tray.installed) { Automation.say("in the tray"); Automation.finish(0); return }
            Automation.say("notice: " + Store.finderMessage)
            window.close()
        }
    }
    Timer { running: true; interval: 20000; onTriggered: { Automation.say("still running"); Automation.finish(4) } }
}
)");
    closing.close();
    third.setProcessEnvironment(thirdEnv);
    third.start(QStringLiteral(KELVO_DRIVE_PROGRAM), {});
    QVERIFY(third.waitForFinished(60'000));
    const QString said = QString::fromUtf8(third.readAllStandardOutput());
    QVERIFY2(said.contains(QStringLiteral("started")), qPrintable(said));
    QCOMPARE(third.exitCode(), 0);
    if (!said.contains(QStringLiteral("in the tray"))) {
      QVERIFY2(said.contains(QStringLiteral("notice: ") + QString::fromUtf8(KelvoDriveApp::NO_TRAY_NOTICE)),
               qPrintable(said));
    }
  }
};

}  // namespace kelvo

KELVO_GUI_TEST_MAIN(kelvo::KelvoDriveInstanceTest)
#include "kelvo_drive_instance_test.moc"
