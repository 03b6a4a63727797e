// describe: the text an error display shows for an error of the protocol core: its message,
// which is what a person can read ("server error 409: user exists"), without the qualified
// case around it that logs and the core's own tests use (`description`).
//
//   if (!listed) setErrorMessage(describe(listed.error()));
#pragma once

#include <QString>

#include "core/connection/kelvo_error.h"

namespace kelvo {

QString describe(const KelvoError& error);

}  // namespace kelvo
