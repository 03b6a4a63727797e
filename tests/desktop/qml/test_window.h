// Windows of the application as the window tests see them: find an item by name, read the texts
// on screen, click, type, and save a picture once animations have settled.
//
//   MainWindow w(store);                       // the window "main", loaded as kelvo-drive loads it
//   QVERIFY(w.type("emailField", email));
//   QTRY_VERIFY(w.shows("Cartella vuota"));
//   w.save("drive-empty-light.png");
#pragma once

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "desktop/qml/automation.h"
#include "desktop/qml/kelvo_ui.h"
#include "tests/desktop/qml/gui_test_main.h"

namespace kelvo {

class Store;

// sceneRect is where `item` lies in its window.
inline QRectF sceneRect(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// whollyInside: `item` is visible, not empty, and lies entirely inside `outer`'s rectangle.
inline bool whollyInside(const QQuickItem* item, const QQuickItem* outer) {
  if (!item || !outer || !item->isVisible() || item->width() <= 0 || item->height() <= 0) return false;
  return sceneRect(outer).contains(sceneRect(item));
}

// whollyShown: `item` is visible and lies entirely inside its window.
inline bool whollyShown(const QQuickItem* item) {
  return item && item->window() && whollyInside(item, item->window()->contentItem());
}

// Window is a window of the application (or the tray panel) with what the tests ask of it.
class Window {
 public:
  explicit Window(QQuickWindow* window = nullptr) : window_(window) {}
  QQuickWindow* window() const { return window_; }
  QQuickItem* find(const char* name) const { return Automation::find(window_, QString::fromLatin1(name)); }
  QStringList texts() const { return Automation::texts(window_); }
  bool shows(const QString& text) const { return texts().contains(text); }
  bool shows(const char* text) const { return shows(QString::fromUtf8(text)); }
  bool click(const char* name) const { return Automation::click(find(name)); }
  bool type(const char* name, const QString& text) const {
    return Automation::click(find(name)) && Automation::type(find(name), text);
  }

  // settle lets animations and pending bindings finish before a look or a picture.
  static void settle() { QTest::qWait(350); }

  void save(const QString& name) const {
    settle();
    QVERIFY(Automation::grab(window_, artifactPath(name)));
  }

 protected:
  QQuickWindow* window_ = nullptr;
};

// MainWindow is the application's window over `store`, loaded as kelvo-drive loads it.
class MainWindow : public Window {
 public:
  explicit MainWindow(Store& store) {
    KelvoUi::install(engine_, store);
    engine_.load(KelvoUi::mainWindowUrl());
    window_ = engine_.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
  }
  QQmlApplicationEngine& engine() { return engine_; }
  // ask calls the function `name` of the item `item` (a row's or the files pane's), as its menu
  // entry does: open("showPage") presents the transfer page sheet.
  bool ask(const char* item, const char* name) const { return QMetaObject::invokeMethod(find(item), name); }
  void open(const char* sheet) const { QVERIFY(ask("filesPane", sheet)); }

 private:
  QQmlApplicationEngine engine_;
};

}  // namespace kelvo
