// What the window tests share: a main that runs a Qt Test object in a QApplication prepared as
// kelvo-drive prepares it (a virtual display when there is one, the off-screen platform
// otherwise), and the place pictures of the windows are saved.
//
//   KELVO_GUI_TEST_MAIN(kelvo::DriveWindowTest)
#pragma once

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QDir>
#include <QTest>

#include <cstdio>

#include "desktop/qml/kelvo_ui.h"

Q_IMPORT_QML_PLUGIN(KelvoPlugin)

namespace kelvo {

// artifactPath is where the picture `name` (a .png) is saved; the path is printed for whoever
// looks at the run.
inline QString artifactPath(const QString& name) {
  QDir().mkpath(QStringLiteral(KELVO_TEST_ARTIFACTS));
  const QString path = QStringLiteral(KELVO_TEST_ARTIFACTS "/") + name;
  std::printf("artifact: %s\n", qPrintable(path));
  return path;
}

inline int runGuiTest(QObject& test, int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  KelvoUi::prepareApplication();
  // The pictures show sizes and dates as an Italian user sees them.
  QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
  return QTest::qExec(&test, argc, argv);
}

}  // namespace kelvo

#define KELVO_GUI_TEST_MAIN(TestClass)          \
  int main(int argc, char** argv) {             \
    TestClass test;                             \
    return kelvo::runGuiTest(test, argc, argv); \
  }
