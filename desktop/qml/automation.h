// Automation: lets a script (or a test) drive the running window as a user would: find items,
// read the texts on screen, click, type, drop files from outside, and save a picture of the
// window. kelvo-drive loads such a script when KELVO_DRIVE_AUTOMATION names a QML file; the
// window's own tests call the same functions from C++.
//
// In an automation script:
//   import Kelvo
//   Item {
//       property var window
//       Timer { running: true; interval: 500; onTriggered: {
//           Automation.click(Automation.find(window, "signInButton"))
//           Automation.drop(Automation.find(window, "listArea"), ["file:///tmp/a.txt"])
//           Automation.finish(0) } }
//   }
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QQuickItem>
#include <QStringList>
#include <QUrl>

class QQuickWindow;

namespace kelvo {

class Automation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // find is the first visible item below `root` (a window or an item) with `objectName`, or null.
  Q_INVOKABLE static QQuickItem* find(QObject* root, const QString& objectName);
  // texts are the texts of the visible Text items below `root`, in tree order.
  Q_INVOKABLE static QStringList texts(QObject* root);
  // click presses and releases the left button at the centre of `item`; false when it is not
  // shown in a window. contextClick does the same with the right button.
  Q_INVOKABLE static bool click(QQuickItem* item);
  Q_INVOKABLE static bool contextClick(QQuickItem* item);
  // type sends `text` as key presses to the window of `item` (which should hold the focus).
  Q_INVOKABLE static bool type(QQuickItem* item, const QString& text);
  // drop drags `urls` from outside the application onto the centre of `item` and drops them:
  // drag enter, drag move, drop, as the window receives them from the desktop. True when the
  // drop was accepted.
  Q_INVOKABLE static bool drop(QQuickItem* item, const QList<QUrl>& urls);
  // dragOver drags `urls` over the centre of `item` without dropping (leave: drag them away).
  Q_INVOKABLE static bool dragOver(QQuickItem* item, const QList<QUrl>& urls, bool leave);
  // grab saves a picture of `window` as a PNG at `path`.
  Q_INVOKABLE static bool grab(QObject* window, const QString& path);
  // say writes a line on standard output, for whoever runs the script.
  Q_INVOKABLE static void say(const QString& line);
  // finish ends the application with `status`.
  Q_INVOKABLE static void finish(int status);

  // windowOf is the window `root` is, or shows in.
  static QQuickWindow* windowOf(QObject* root);
};

}  // namespace kelvo
