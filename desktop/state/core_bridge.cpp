/*
 * Delivers work to the main thread as a queued call on the application object's event loop.
 */
#include "desktop/state/core_bridge.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kelvo {

void postToMain(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace kelvo
