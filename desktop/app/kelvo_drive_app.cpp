/*
 * Builds and runs the application. The constructor names the application and claims the
 * single-instance slot, and only a first instance goes on to build the Store and install it in the
 * QML engine. exec loads the main window, connects the instance's raise and option requests and
 * the tray's open request to it, installs the tray and runs the event loop. A secondary launch
 * skips all of that and exits with 0.
 */
#include "desktop/app/kelvo_drive_app.h"

#include <QFile>
#include <QIcon>
#include <QQmlComponent>
#include <QQuickWindow>

#include "desktop/app/dialog_services.h"
#include "desktop/app/menu_bar_extra.h"
#include "desktop/app/single_instance.h"
#include "desktop/qml/kelvo_ui.h"
#include "desktop/state/drive_domain.h"
#include "desktop/state/store.h"

namespace kelvo {
namespace {

// APP_ICON is the application's icon, bundled by the program's build.
constexpr char APP_ICON[] = ":/kelvo/app/ch.kelvo.drive.svg";

}  // namespace

KelvoDriveApp::KelvoDriveApp(int& argc, char** argv) : app_(argc, argv) {
  QApplication::setApplicationName(QStringLiteral("Kelvo Drive"));
  QApplication::setOrganizationName(QStringLiteral("Kelvo"));
  QApplication::setOrganizationDomain(QStringLiteral("kelvo.ch"));
  QApplication::setDesktopFileName(QStringLiteral("ch.kelvo.drive"));
  instance_ = std::make_unique<SingleInstance>();
  // Claimed before the icon, the Store and the engine are set up, so a second launch, which has
  // already handed its arguments to the running instance, leaves store_ null here; exec must test
  // alreadyRunning_ first.
  if (instance_->claim(QCoreApplication::arguments()) == SingleInstance::Role::Secondary) {
    alreadyRunning_ = true;
    return;
  }
  if (QFile::exists(QLatin1String(APP_ICON))) QApplication::setWindowIcon(QIcon(QLatin1String(APP_ICON)));
  KelvoUi::prepareApplication();
  StoreSetup setup;
  setup.desktop = std::make_shared<DialogServices>();
  setup.domain = std::make_shared<DriveDomain>();
  store_ = std::make_unique<Store>(std::move(setup));
  KelvoUi::install(engine_, *store_);
}

KelvoDriveApp::~KelvoDriveApp() = default;

int KelvoDriveApp::exec() {
  if (alreadyRunning_) return 0;
  engine_.load(KelvoUi::mainWindowUrl());
  // Status 1 when the QML fails to load or its root object is not a window.
  if (engine_.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
  if (!window) return 1;
  QObject::connect(instance_.get(), &SingleInstance::raiseRequested, window, [window] { showMainWindow(window); });
  QObject::connect(instance_.get(), &SingleInstance::optionsReceived, store_.get(),
                   [store = store_.get()](const QStringList& options) { store->actOnDriveOptions(options); });

  extra_ = std::make_unique<MenuBarExtra>(engine_);
  QObject::connect(extra_.get(), &MenuBarExtra::openMainWindowRequested, window, [window] { showMainWindow(window); });
  const bool withTray = extra_->install();
  // Without a tray icon, a hidden window could not be brought back, so closing it must end the
  // application.
  QApplication::setQuitOnLastWindowClosed(!withTray);
  if (!withTray) store_->showNotice(QString::fromUtf8(NO_TRAY_NOTICE));

  // Loaded only once the window and the tray exist, since the script receives both; a script that
  // fails to build ends the run with status 1.
  if (qEnvironmentVariableIsSet("KELVO_DRIVE_AUTOMATION") && !loadAutomation(window)) return 1;
  return QApplication::exec();
}

void KelvoDriveApp::showMainWindow(QQuickWindow* window) {
  window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->requestActivate();
}

bool KelvoDriveApp::loadAutomation(QObject* window) {
  const QString file = qEnvironmentVariable("KELVO_DRIVE_AUTOMATION");
  QQmlComponent component(&engine_, QUrl::fromLocalFile(file));
  QObject* script = component.beginCreate(engine_.rootContext());
  if (!script) {
    qWarning().noquote() << "automation script" << file << "failed:" << component.errorString();
    return false;
  }
  QVariantMap properties{{QStringLiteral("window"), QVariant::fromValue(window)}};
  // The tray is passed only to scripts that declare a `tray` property.
  if (script->metaObject()->indexOfProperty("tray") >= 0) {
    properties.insert(QStringLiteral("tray"), QVariant::fromValue(static_cast<QObject*>(extra_.get())));
  }
  component.setInitialProperties(script, properties);
  component.completeCreate();
  // Parented to the window, so the script is destroyed along with it.
  script->setParent(window);
  return true;
}

}  // namespace kelvo
