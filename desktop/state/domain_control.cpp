#include "desktop/state/domain_control.h"

namespace kelvo {

QCoro::Task<bool> DomainControl::isRegistered() { co_return false; }

}  // namespace kelvo
