// MenuBarExtra: the application's tray icon and the panel it opens.
//
// The icon (KelvoStatusIcon::trayIcon: the installed symbolic icon the desktop recolours, or one
// drawn light or dark for the panel) sits in the desktop's tray through
// QSystemTrayIcon, which speaks the StatusNotifierItem protocol where the desktop has it and the
// older XEmbed tray elsewhere. Activating it shows (or hides) a frameless 330-wide window with
// MenuBarView next to the icon. Where the desktop has no tray, there is no icon: available()
// says so and the application lives in its main window alone.
//
//   MenuBarExtra extra(engine);
//   if (extra.install()) QObject::connect(&extra, &MenuBarExtra::openMainWindowRequested, ...);
//   extra.showPanel();
#pragma once

#include <QObject>
#include <QPoint>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <QSystemTrayIcon>

class QQmlEngine;

namespace kelvo {

class MenuBarExtra : public QObject {
  Q_OBJECT
  // panel is the panel's window once made, else null (automation scripts reach it here).
  Q_PROPERTY(QQuickWindow* panel READ panel NOTIFY panelChanged)
  // installed: the icon is in the desktop's tray.
  Q_PROPERTY(bool installed READ installed NOTIFY installedChanged)

 public:
  // MenuBarExtra loads nothing yet; `engine` (with the Store installed) must outlive it.
  explicit MenuBarExtra(QQmlEngine& engine, QObject* parent = nullptr);
  ~MenuBarExtra() override;

  // available: the desktop shows tray icons right now.
  static bool available();

  // install shows the tray icon and prepares the panel; false (and nothing shown) without a tray.
  bool install();
  QQuickWindow* panel() const { return panel_; }
  bool installed() const { return icon_ && icon_->isVisible(); }
  // showPanel places the panel next to the icon (or the pointer) and shows it in front.
  Q_INVOKABLE void showPanel();
  // togglePanel hides a shown panel and shows a hidden one.
  Q_INVOKABLE void togglePanel();

  // panelPosition is where a panel of `size` goes: under the icon `icon` when it sits in the
  // upper half of `screen`, above it otherwise, its right edge at the icon's right edge; at
  // `pointer` when the icon's place is unknown (empty); always kept inside `screen`.
  static QPoint panelPosition(const QRect& icon, const QSize& size, const QRect& screen, const QPoint& pointer);

  // quitSequence is the tray panel's "Esci": the application is asked to quit after 0.1 s, and
  // the process ends with status 0 a further 0.5 s later if it has not ended by then.
  static void quitSequence();

 signals:
  // openMainWindowRequested: the panel asked for the main window in front.
  void openMainWindowRequested();
  void panelChanged();
  void installedChanged();

 private slots:
  // quitRequested runs quitSequence for the panel's "Esci".
  void quitRequested() { quitSequence(); }

 private:
  // makePanel loads TrayPanel.qml once; false when it does not load.
  bool makePanel();

  QQmlEngine& engine_;
  QSystemTrayIcon* icon_ = nullptr;
  QQuickWindow* panel_ = nullptr;
};

}  // namespace kelvo
