// The kelvo-drive program whole, against a kelvo-server process: an administrator signs in
// through the window, creates a user in the users panel, makes a link and sees its sheet,
// changes the password, and quits from the tray panel; the server then holds the new user and
// the new password. The tray is Debian's trayer on the virtual display, when it is installed.
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "core/net/runtime.h"
#include "tests/desktop/app/drive_program.h"
#include "tests/desktop/qml/gui_test_main.h"
#include "tests/support/server_process.h"

namespace kelvo {
namespace {

// script is the automation: one step per tick, each waiting for what the user would see.
QString script(const QString& email, const QString& password, const QString& pictures) {
  // The QML is an Item whose Timer fires every 100 ms and moves the step counter forward only when
  // the current step's condition holds, so each action waits for the screen. After 600 ticks (60
  // s) it reports the step and finishes with 3. The error branch is the last of the chain, so it
  // is checked only on ticks where no step matched, and it finishes with 2. After step 11 no step
  // branch matches, so a passing run depends on the confirmed quit ending the program.
  QString s = QStringLiteral(R"(
import QtQuick
import Kelvo

Item {
    property var window
    property var tray
    property int step: 0
    property int ticks: 0
    function shows(text) { return Automation.texts(window).indexOf(text) >= 0 }
    function find(name) { return Automation.find(window, name) }
    function fill(name, text) { Automation.click(find(name)); Automation.type(find(name), text) }
    function next(line) { Automation.say(line); step++ }
    Timer {
        interval: 100; repeat: true; running: true
        onTriggered: {
            if (++ticks > 600) { Automation.say("timeout at step " + step); Automation.finish(3) }
            if (step === 0 && shows("Accedi")) {
                fill("emailField", "@EMAIL@")
                fill("passwordField", "@PASSWORD@")
                Automation.click(find("signInButton"))
                next("signing in")
            } else if (step === 1 && Store.connection && !Store.busy && shows("welcome.txt")) {
                Automation.click(find("usersEntry"))
                next("signed in")
            } else if (step === 2 && find("usersPanel") && shows("admin@example.org")) {
                Automation.click(find("newUserButton"))
                next("users panel")
            } else if (step === 3 && find("userEditor")) {
                fill("userNameField", "bruno")
                fill("userEmailField", "bruno@esempio.ch")
                fill("userPasswordField", "bruno-segreto")
                Automation.click(find("saveUser"))
                next("creating bruno")
            } else if (step === 4 && !find("userEditor") && shows("bruno@esempio.ch")) {
                Automation.grab(window, "@PICTURES@/e2e-users.png")
                Automation.click(find("closeUsersPanel"))
                next("created bruno")
            } else if (step === 5 && !find("usersPanel")) {
                Store.createLink(find("fileRow:welcome.txt").object)
                next("making a link")
            } else if (step === 6 && find("linkSheetView") && shows("Link pronto")) {
                Automation.grab(window, "@PICTURES@/e2e-link.png")
                Automation.say("link " + Store.createdLink.url)
                Automation.click(find("closeLinkSheet"))
                next("link sheet")
            } else if (step === 7 && !find("linkSheetView")) {
                find("filesPane").showPassword()
                next("password sheet")
            } else if (step === 8 && find("passwordSheetView")) {
                fill("newPasswordField", "nuova-password")
                fill("confirmPasswordField", "nuova-password")
                Automation.click(find("savePassword"))
                next("changing the password")
            } else if (step === 9 && !find("passwordSheetView") && Store.finderMessage === "Password aggiornata.") {
                tray.showPanel()
                next("password changed; tray " + (tray.installed ? "in the tray" : "without a tray"))
            } else if (step === 10 && tray.panel && Automation.find(tray.panel, "quitButton")) {
                Automation.click(Automation.find(tray.panel, "quitButton"))
                next("asking to quit")
            } else if (step === 11 && Automation.texts(tray.panel).indexOf("Uscire da Kelvo Drive?") >= 0) {
                Automation.grab(tray.panel, "@PICTURES@/e2e-tray-quit.png")
                Automation.click(Automation.find(tray.panel, "alertConfirm"))
                next("quitting")
            } else if (Store.errorMessage.length > 0 || Store.adminError.length > 0) {
                Automation.say("failed at step " + step + ": " + Store.errorMessage + Store.adminError)
                Automation.finish(2)
            }
        }
    }
}
)");
  // The values are pasted into QML string literals as they are, so an email, password or folder
  // holding a double quote or backslash would break the script's syntax.
  s.replace(QStringLiteral("@EMAIL@"), email);
  s.replace(QStringLiteral("@PASSWORD@"), password);
  // @PICTURES@ is a folder: the script appends "/e2e-users.png", "/e2e-link.png" and
  // "/e2e-tray-quit.png" to it.
  s.replace(QStringLiteral("@PICTURES@"), pictures);
  return s;
}

}  // namespace

// Drives the built program as a child process against a real server, then checks on the server
// what the window did.
class KelvoDriveAppTest : public QObject {
  Q_OBJECT

 private slots:
  // The server is started and the admin prepared before the script is built, because the script
  // needs the server's admin email and password. Trayer is started before runDrive so that a tray
  // already exists when the program starts.
  void administratorSessionEndsFromTheTray() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs a display (scripts/test runs the suite under Xvfb)");
    auto server = testing::ServerProcess::create();
    server->start();
    QTemporaryDir dir;
    // The same admin connection is kept after the run, to show below that the password change
    // ended it.
    const KelvoConnection::Ptr admin = adminWithWelcomeFile(*server, dir);
    QVERIFY(admin);
    const QString drive =
        script(QString::fromStdString(server->admin_email), QString::fromStdString(server->admin_password),
               QFileInfo(artifactPath(QStringLiteral("e2e-users.png"))).path());

    // A tray on the virtual display, when trayer is there.
    QProcess trayer;
    // findExecutable returns an empty string when trayer is not on the path. In that case no tray
    // is started, and the "in the tray" check at the end is skipped.
    const QString trayerProgram = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (!trayerProgram.isEmpty()) {
      trayer.start(trayerProgram, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                   QStringLiteral("right")});
      QVERIFY(trayer.waitForStarted());
      // The half second lets trayer put up its tray before kelvo-drive looks for one.
      QTest::qWait(500);
    }

    // The limit of 120 000 passed here sits above the script's own limit of 600 ticks × 100 ms, so
    // a stuck step is normally reported by the script as "timeout at step N".
    const DriveRun run = runDrive(*server, dir, drive, 120'000);
    // Trayer is stopped before any check, because a failing QVERIFY returns from the slot at once.
    // terminate asks it to end, and the wait is capped at 2 s.
    if (trayer.state() != QProcess::NotRunning) {
      trayer.terminate();
      trayer.waitForFinished(2000);
    }
    QVERIFY2(run.succeeded(), qPrintable(run.out + run.err));
    const QString& out = run.out;
    // These are Automation.say lines on standard output, marking steps 4, 6, 9 and 11. "password
    // changed" matches as the start of step 9's longer line.
    for (const char* line : {"created bruno", "link sheet", "password changed", "quitting"}) {
      QVERIFY2(out.contains(QLatin1String(line)), line);
    }
    // With trayer running, step 9 must have found the tray installed.
    if (!trayerProgram.isEmpty()) QVERIFY2(out.contains(QStringLiteral("tray in the tray")), qPrintable(out));

    // What the session did is on the server. The password it changed ended every other session of
    // the account, this test's own too: it signs in again with the new one.
    QVERIFY(!net::block_on(admin->admin_list_users()));
    // Signs in with "nuova-password", the password the script typed at step 8.
    const auto again = net::block_on(
        KelvoConnection::login(server->address(), server->admin_email, "nuova-password", server->connect_options()));
    QVERIFY(again);
    const auto users = net::block_on((*again)->admin_list_users());
    QVERIFY(users);
    QVERIFY(QString::fromStdString(*users).contains(QStringLiteral("\"bruno@esempio.ch\"")));
  }
};

}  // namespace kelvo

KELVO_GUI_TEST_MAIN(kelvo::KelvoDriveAppTest)
#include "kelvo_drive_app_test.moc"
