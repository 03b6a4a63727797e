/*
 * Drives a running Qt Quick window the way a user would, by building real mouse, key and drag
 * events and sending them synchronously to the window, which delivers them as if they came from
 * the desktop. Lookups start from a window or an item, become the root item through rootItemOf,
 * and walk only the visible part of the tree. A click, drag or drop first needs a visible item in
 * a window; the event goes to its centre, mapped into window coordinates, so it reaches whatever
 * item lies on top at that point.
 */
#include "desktop/qml/automation.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>

namespace kelvo {
namespace {

// rootItemOf is `root` as an item; for a window its root item, which holds the views and the
// overlay of popups (alerts, menus, sheets).
QQuickItem* rootItemOf(QObject* root) {
  if (auto* window = qobject_cast<QQuickWindow*>(root)) return window->contentItem();
  return qobject_cast<QQuickItem*>(root);
}

// shown: the item and all its ancestors are visible.
bool shown(const QQuickItem* item) { return item != nullptr && item->isVisible(); }

// Walks depth-first, parent before children, so texts come out in tree order; an invisible item's
// whole subtree is skipped. Text and TextInput items, and types derived from them, are matched by
// class name.
void collectTexts(QQuickItem* item, QStringList& out) {
  if (!item->isVisible()) return;
  if (item->inherits("QQuickText") || item->inherits("QQuickTextInput")) {
    const QString text = item->property("text").toString();
    if (!text.isEmpty()) out.append(text);
  }
  for (QQuickItem* child : item->childItems()) collectTexts(child, out);
}

// named: the item has `name`, or is the visual item of a popup (alert, menu, sheet) that has it.
bool named(const QQuickItem* item, const QString& name) {
  // A popup's visual item has the popup as its QObject parent, so finding an alert by its popup's
  // name returns the item that is actually drawn.
  if (item->objectName() == name) return true;
  const QObject* owner = item->parent();
  return owner != nullptr && owner->inherits("QQuickPopup") && owner->objectName() == name;
}

// Returns the first match in depth-first pre-order; a hidden item and all its descendants are
// never returned.
QQuickItem* findIn(QQuickItem* item, const QString& name) {
  if (!item->isVisible()) return nullptr;
  if (named(item, name)) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findIn(child, name)) return found;
  }
  return nullptr;
}

// Scene coordinates are window coordinates: a 100×40 item whose corner sits at (10, 20) in the
// scene gives (60, 40).
QPointF centreInWindow(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }

}  // namespace

QQuickWindow* Automation::windowOf(QObject* root) {
  if (auto* window = qobject_cast<QQuickWindow*>(root)) return window;
  if (auto* item = qobject_cast<QQuickItem*>(root)) return item->window();
  return nullptr;
}

// Null when `root` is neither a window nor an item.
QQuickItem* Automation::find(QObject* root, const QString& objectName) {
  QQuickItem* item = rootItemOf(root);
  if (!item) return nullptr;
  return findIn(item, objectName);
}

QStringList Automation::texts(QObject* root) {
  QStringList out;
  QQuickItem* item = rootItemOf(root);
  if (item) collectTexts(item, out);
  return out;
}

namespace {

bool clickWith(QQuickItem* item, Qt::MouseButton button) {
  // The press carries the button as held and the release carries no buttons held, matching the
  // state a real press and release report. True only means the events were sent, not that any item
  // handled them.
  if (!shown(item) || !item->window()) return false;
  QQuickWindow* window = item->window();
  const QPointF at = centreInWindow(item);
  const QPointF global = window->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, button, button, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, button, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &release);
  return true;
}

}  // namespace

bool Automation::click(QQuickItem* item) { return clickWith(item, Qt::LeftButton); }

bool Automation::contextClick(QQuickItem* item) { return clickWith(item, Qt::RightButton); }

bool Automation::type(QQuickItem* item, const QString& text) {
  if (!item || !item->window()) return false;
  // Each character becomes a press and release with key code 0 and the character as text. The
  // window routes them to its focus item; `item` only selects the window.
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(item->window(), &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(item->window(), &release);
  }
  return true;
}

bool Automation::dragOver(QQuickItem* item, const QList<QUrl>& urls, bool leave) {
  if (!shown(item) || !item->window()) return false;
  QQuickWindow* window = item->window();
  const QPoint at = centreInWindow(item).toPoint();
  QMimeData data;
  data.setUrls(urls);
  // All three actions are offered, so the target may accept whichever it wants.
  QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
  QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &move);
  if (leave) {
    QDragLeaveEvent left;
    QCoreApplication::sendEvent(window, &left);
  }
  // The result is whether the target accepted the move, read after any leave event has been sent.
  return move.isAccepted();
}

bool Automation::drop(QQuickItem* item, const QList<QUrl>& urls) {
  if (!shown(item) || !item->window()) return false;
  // A drop follows only a move that was accepted; otherwise no drop event is sent and the result
  // is false.
  if (!dragOver(item, urls, false)) return false;
  QQuickWindow* window = item->window();
  const QPoint at = centreInWindow(item).toPoint();
  // The drop carries its own mime data holding the same URLs, at the same point as the move.
  QMimeData data;
  data.setUrls(urls);
  QDropEvent dropped(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &dropped);
  return dropped.isAccepted();
}

bool Automation::grab(QObject* window, const QString& path) {
  QQuickWindow* w = windowOf(window);
  if (!w) return false;
  // The PNG format is passed explicitly, so the extension of `path` does not matter; false when
  // there is no window or saving fails.
  return w->grabWindow().save(path, "PNG");
}

void Automation::say(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  // The flush makes each line reach a pipe at once instead of waiting in the buffer.
  std::fflush(stdout);
}

// The application does not stop here: the event loop returns `status` once control goes back to
// it.
void Automation::finish(int status) { QCoreApplication::exit(status); }

}  // namespace kelvo
