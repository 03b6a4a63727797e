// StoreTasks: starts the Store's asynchronous operations that are not invokable on their own
// (they return a task), for the views.
//
// In QML:
//   onTriggered: StoreTasks.refresh(Store)     // the account menu's "Aggiorna"
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "desktop/state/store.h"

namespace kelvo {

class StoreTasks : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // refresh reloads the listing; it returns at once and the Store's fields follow.
  Q_INVOKABLE static void refresh(kelvo::Store* store);
};

}  // namespace kelvo
