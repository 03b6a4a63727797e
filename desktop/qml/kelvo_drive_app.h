// KelvoDriveApp: the running application: one QApplication, the one Store, and the main window
// "main" (title "Kelvo Drive", at least 760 × 480) showing the sign-in screen while signed out
// and the drive window while signed in.
//
//   int main(int argc, char** argv) { KelvoDriveApp app(argc, argv); return app.exec(); }
//
// For automated runs, the environment variable KELVO_DRIVE_AUTOMATION may name a QML file: it
// is loaded once the window is shown, with the window as its `window` property, and may drive
// the window through the module's Automation helper (see automation.h).
#pragma once

#include <QApplication>
#include <QQmlApplicationEngine>

#include <memory>

namespace kelvo {

class Store;

class KelvoDriveApp {
 public:
  KelvoDriveApp(int& argc, char** argv);
  ~KelvoDriveApp();

  // exec shows the main window and runs the event loop; the process's exit status.
  int exec();

  Store& store() { return *store_; }
  QQmlApplicationEngine& engine() { return engine_; }

 private:
  // loadAutomation loads the script KELVO_DRIVE_AUTOMATION names; false when it cannot.
  bool loadAutomation(QObject* window);

  QApplication app_;
  std::unique_ptr<Store> store_;
  QQmlApplicationEngine engine_;
};

}  // namespace kelvo
