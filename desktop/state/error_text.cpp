/*
 * Turns a core error into display text by taking its message alone.
 */
#include "desktop/state/error_text.h"

namespace kelvo {

QString describe(const KelvoError& error) { return QString::fromStdString(error.message); }

}  // namespace kelvo
