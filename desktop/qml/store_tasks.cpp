#include "desktop/qml/store_tasks.h"

namespace kelvo {

void StoreTasks::refresh(Store* store) {
  if (store == nullptr) return;
  // The task runs on its own; the Store counts it until it ends.
  [](Store* s) -> QCoro::Task<> { co_await s->refresh(); }(store);
}

}  // namespace kelvo
