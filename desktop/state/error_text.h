// describe: the text an error display shows for an error of the protocol core.
//
//   if (!listed) setErrorMessage(describe(listed.error()));
#pragma once

#include <QString>

#include "core/connection/kelvo_error.h"

namespace kelvo {

QString describe(const KelvoError& error);

}  // namespace kelvo
