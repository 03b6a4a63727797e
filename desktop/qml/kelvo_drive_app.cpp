/*
 * Sets up the application in a fixed order: it names the application, prepares the style, fonts
 * and appearance, creates the Store with a DialogServices for its desktop services, then installs
 * that Store into the engine. exec then loads the main window, optionally attaches an automation
 * script to it, and runs the event loop.
 */
#include "desktop/qml/kelvo_drive_app.h"

#include <QQmlComponent>
#include <QQuickWindow>

#include "desktop/qml/dialog_services.h"
#include "desktop/qml/kelvo_ui.h"
#include "desktop/state/store.h"

namespace kelvo {

KelvoDriveApp::KelvoDriveApp(int& argc, char** argv) : app_(argc, argv) {
  QApplication::setApplicationName(QStringLiteral("Kelvo Drive"));
  QApplication::setOrganizationName(QStringLiteral("Kelvo"));
  QApplication::setOrganizationDomain(QStringLiteral("kelvo.ch"));
  QApplication::setDesktopFileName(QStringLiteral("ch.kelvo.drive"));
  // This runs before install and before any QML is loaded, since the style and fonts must be set
  // before the first window exists.
  KelvoUi::prepareApplication();
  StoreSetup setup;
  setup.desktop = std::make_shared<DialogServices>();
  store_ = std::make_unique<Store>(std::move(setup));
  KelvoUi::install(engine_, *store_);
}

// Members are destroyed in reverse order of declaration, so engine_ goes before store_ and app_
// goes last, keeping the Store alive while the engine still holds it.
KelvoDriveApp::~KelvoDriveApp() = default;

int KelvoDriveApp::exec() {
  engine_.load(KelvoUi::mainWindowUrl());
  // A main window that fails to load leaves no root objects, and the process exits with status 1
  // without entering the event loop.
  if (engine_.rootObjects().isEmpty()) return 1;
  QObject* window = engine_.rootObjects().first();
  if (qEnvironmentVariableIsSet("KELVO_DRIVE_AUTOMATION") && !loadAutomation(window)) return 1;
  return QApplication::exec();
}

bool KelvoDriveApp::loadAutomation(QObject* window) {
  const QString file = qEnvironmentVariable("KELVO_DRIVE_AUTOMATION");
  QQmlComponent component(&engine_, QUrl::fromLocalFile(file));
  // The window is handed over as an initial property, so the script already sees it while it is
  // being created.
  QObject* script = component.createWithInitialProperties({{QStringLiteral("window"), QVariant::fromValue(window)}});
  if (!script) {
    qWarning().noquote() << "automation script" << file << "failed:" << component.errorString();
    return false;
  }
  // Parenting the script to the window makes the window own it and delete it along with itself.
  script->setParent(window);
  return true;
}

}  // namespace kelvo
