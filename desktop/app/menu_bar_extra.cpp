/*
 * Puts the application's icon in the desktop tray and manages the panel window it opens. install
 * needs both a tray and a panel that loads before it creates the icon, which it does once;
 * activating the icon toggles the panel. The panel is built from QML once, kept under C++
 * ownership and deleted by the destructor. showPanel places it using the pure panelPosition, and
 * quitSequence backs up a quit request with a forced exit.
 */
#include "desktop/app/menu_bar_extra.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "desktop/brand/status_icon.h"
#include "desktop/qml/kelvo_ui.h"

namespace kelvo {
namespace {

// GAP is the space between the icon and the panel.
constexpr int GAP = 6;

}  // namespace

MenuBarExtra::MenuBarExtra(QQmlEngine& engine, QObject* parent) : QObject(parent), engine_(engine) {}

MenuBarExtra::~MenuBarExtra() { delete panel_; }

bool MenuBarExtra::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool MenuBarExtra::install() {
  // makePanel runs before the icon exists, so a panel that fails to load leaves no icon in the
  // tray.
  if (!available() || !makePanel()) return false;
  if (!icon_) {
    icon_ = new QSystemTrayIcon(KelvoStatusIcon::trayIcon(), this);
    icon_->setToolTip(QStringLiteral("Kelvo Drive"));
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Other activation reasons, such as a middle click, are ignored.
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
          reason == QSystemTrayIcon::Context) {
        togglePanel();
      }
    });
  }
  icon_->show();
  emit installedChanged();
  return true;
}

bool MenuBarExtra::makePanel() {
  if (panel_) return true;
  QQmlComponent component(&engine_, KelvoUi::url(QStringLiteral("TrayPanel.qml")));
  QObject* made = component.create();
  panel_ = qobject_cast<QQuickWindow*>(made);
  if (!panel_) {
    qWarning().noquote() << "tray panel:" << component.errorString();
    delete made;
    return false;
  }
  // CppOwnership keeps the QML engine from collecting the window that the destructor deletes.
  QQmlEngine::setObjectOwnership(panel_, QQmlEngine::CppOwnership);
  connect(panel_, SIGNAL(openMainWindow()), this, SIGNAL(openMainWindowRequested()));
  connect(panel_, SIGNAL(quit()), this, SLOT(quitRequested()));
  emit panelChanged();
  return true;
}

void MenuBarExtra::showPanel() {
  if (!makePanel()) return;
  const QRect icon = icon_ ? icon_->geometry() : QRect();
  const QPoint pointer = QCursor::pos();
  // An empty icon rectangle means its place is unknown, so the pointer picks the screen, with the
  // primary screen as the fallback.
  QScreen* screen = QGuiApplication::screenAt(icon.isEmpty() ? pointer : icon.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QSize size(panel_->width(), panel_->height());
  panel_->setPosition(panelPosition(icon, size, screen ? screen->availableGeometry() : QRect(), pointer));
  panel_->show();
  panel_->raise();
  panel_->requestActivate();
}

void MenuBarExtra::togglePanel() {
  if (panel_ && panel_->isVisible()) {
    panel_->hide();
  } else {
    showPanel();
  }
}

QPoint MenuBarExtra::panelPosition(const QRect& icon, const QSize& size, const QRect& screen, const QPoint& pointer) {
  QPoint at;
  if (icon.isEmpty()) {
    at = QPoint(pointer.x() - size.width() / 2, pointer.y() + GAP);
  } else {
    // With no screen known, the icon counts as being at the top. Example: icon (1880,0) 24×24 on a
    // 1920×1080 screen with a 330×400 panel gives x = 1903+1−330 = 1574 and y = 23+1+6 = 30.
    const bool iconAtTop = screen.isEmpty() || icon.center().y() < screen.center().y();
    at =
        QPoint(icon.right() + 1 - size.width(), iconAtTop ? icon.bottom() + 1 + GAP : icon.top() - GAP - size.height());
  }
  if (screen.isEmpty()) return at;
  // The max keeps the clamp range valid when the panel is larger than the screen, which pins it to
  // the left or top edge.
  at.setX(std::clamp(at.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width())));
  at.setY(std::clamp(at.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height())));
  return at;
}

void MenuBarExtra::quitSequence() {
  // The quit is posted to the event loop after 100 ms instead of running inside the panel's
  // signal.
  QTimer::singleShot(100, qApp, [] {
    QCoreApplication::quit();
    // Should the orderly end stall (a task that will not let go), the process still ends.
    std::thread([] {
      // _exit skips destructors and atexit handlers, so a stalled shutdown still ends with status
      // 0.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::_exit(0);
    }).detach();
  });
}

}  // namespace kelvo
