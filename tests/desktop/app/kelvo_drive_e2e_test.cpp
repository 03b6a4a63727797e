// The real programs end to end: kelvo-drive against a kelvo-server child process. A script loaded
// through KELVO_DRIVE_AUTOMATION signs in through the window, waits for the listing, drops a file
// from outside onto the list and waits for its upload; the server then holds the file.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "core/net/runtime.h"
#include "tests/desktop/app/drive_program.h"
#include "tests/desktop/qml/gui_test_main.h"
#include "tests/support/server_process.h"

namespace kelvo {
namespace {

// script is the automation: one step per tick, each waiting for what the user would see.
QString script(const QString& email, const QString& password, const QUrl& drop, const QString& picture) {
  QString s = QStringLiteral(R"(
import QtQuick
import Kelvo

Item {
    property var window
    property int step: 0
    property int ticks: 0
    function shows(text) { return Automation.texts(window).indexOf(text) >= 0 }
    Timer {
        interval: 100; repeat: true; running: true
        onTriggered: {
            if (++ticks > 450) { Automation.say("timeout at step " + step); Automation.finish(3) }
            if (step === 0 && shows("Accedi")) {
                Automation.click(Automation.find(window, "emailField"))
                Automation.type(Automation.find(window, "emailField"), "@EMAIL@")
                Automation.click(Automation.find(window, "passwordField"))
                Automation.type(Automation.find(window, "passwordField"), "@PASSWORD@")
                Automation.click(Automation.find(window, "signInButton"))
                Automation.say("signing in")
                step = 1
            } else if (step === 1 && Store.connection && !Store.busy && shows("welcome.txt")) {
                Automation.say("listed welcome.txt")
                Automation.say(Automation.drop(Automation.find(window, "listArea"), ["@DROP@"]) ? "dropped" : "drop refused")
                step = 2
            } else if (step === 2 && shows("completato") && shows("dropped.bin")) {
                Automation.say("uploaded")
                Automation.grab(window, "@PICTURE@")
                Automation.finish(0)
            } else if (step === 1 && Store.errorMessage.length > 0) {
                Automation.say("sign-in failed: " + Store.errorMessage)
                Automation.finish(2)
            }
        }
    }
}
)");
  s.replace(QStringLiteral("@EMAIL@"), email);
  s.replace(QStringLiteral("@PASSWORD@"), password);
  s.replace(QStringLiteral("@DROP@"), drop.toString());
  s.replace(QStringLiteral("@PICTURE@"), picture);
  return s;
}

}  // namespace

class KelvoDriveE2eTest : public QObject {
  Q_OBJECT

 private slots:
  void signInListAndDropAFile() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
    }
    auto server = testing::ServerProcess::create();
    server->start();
    QTemporaryDir dir;
    const KelvoConnection::Ptr admin = adminWithWelcomeFile(*server, dir);
    QVERIFY(admin);
    QFile dropped(dir.filePath(QStringLiteral("dropped.bin")));
    QVERIFY(dropped.open(QIODevice::WriteOnly));
    dropped.write(QByteArray(5'000'000, 'k'));  // two chunks
    dropped.close();

    const DriveRun run =
        runDrive(*server, dir,
                 script(QString::fromStdString(server->admin_email), QString::fromStdString(server->admin_password),
                        QUrl::fromLocalFile(dropped.fileName()), artifactPath(QStringLiteral("e2e-drive.png"))),
                 90'000);
    QVERIFY2(run.succeeded(), qPrintable(run.out + run.err));
    const QString& out = run.out;
    QVERIFY(out.contains(QStringLiteral("listed welcome.txt")));
    QVERIFY(out.contains(QStringLiteral("dropped\n")));

    // The dropped file is on the server, whole.
    const auto stat = net::block_on(admin->stat("admin/dropped.bin"));
    QVERIFY(stat);
    QCOMPARE(stat->size, std::uint64_t(5'000'000));
  }
};

}  // namespace kelvo

KELVO_GUI_TEST_MAIN(kelvo::KelvoDriveE2eTest)
#include "kelvo_drive_e2e_test.moc"
