#include "desktop/state/error_text.h"

namespace kelvo {

QString describe(const KelvoError& error) { return QString::fromStdString(description(error)); }

}  // namespace kelvo
