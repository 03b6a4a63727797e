// KelvoDriveApp: the running application: one QApplication, the one Store, the main window
// "main" (title "Kelvo Drive", at least 760 × 480) showing the sign-in screen while signed out
// and the drive window while signed in, and the tray icon with its panel (MenuBarExtra), both
// over the same Store.
//
// One instance runs per user: a second launch asks the running one to bring its main window
// forward and ends at once (SingleInstance); a launch with drive options hands them over to the
// running one, which acts on them as on its own. With a tray, closing the main window only hides it
// and the panel's "Esci" ends the application; without one (the desktop shows no tray icons) a
// notice says so once and closing the main window ends it.
//
//   int main(int argc, char** argv) { KelvoDriveApp app(argc, argv); return app.exec(); }
//
// For automated runs, the environment variable KELVO_DRIVE_AUTOMATION may name a QML file: it
// is loaded once the window is shown, with the window as its `window` property (and the tray as
// its `tray` property, a MenuBarExtra, when it declares one), and may drive the window through
// the module's Automation helper (see desktop/qml/automation.h).
#pragma once

#include <QApplication>
#include <QQmlApplicationEngine>

#include <memory>

class QQuickWindow;

namespace kelvo {

class MenuBarExtra;
class SingleInstance;
class Store;

class KelvoDriveApp {
 public:
  // NO_TRAY_NOTICE is the notice shown when the desktop has no tray.
  static constexpr char NO_TRAY_NOTICE[] =
      "Il desktop non mostra icone di stato: Kelvo Drive vive in questa finestra, e chiuderla chiude l'app.";

  KelvoDriveApp(int& argc, char** argv);
  ~KelvoDriveApp();

  // exec shows the main window and runs the event loop; the process's exit status. A second
  // launch returns 0 at once, once the running instance has been asked to come forward.
  int exec();

  Store& store() { return *store_; }
  QQmlApplicationEngine& engine() { return engine_; }

 private:
  // loadAutomation loads the script KELVO_DRIVE_AUTOMATION names; false when it cannot.
  bool loadAutomation(QObject* window);
  // showMainWindow brings the main window back and in front of other applications.
  static void showMainWindow(QQuickWindow* window);

  QApplication app_;
  std::unique_ptr<SingleInstance> instance_;
  // alreadyRunning_ is true in a second launch.
  bool alreadyRunning_ = false;
  std::unique_ptr<Store> store_;
  QQmlApplicationEngine engine_;
  std::unique_ptr<MenuBarExtra> extra_;
};

}  // namespace kelvo
