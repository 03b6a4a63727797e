// What kelvo-drive-fs says about itself in its manual page and completions besides its options:
// the prose of the page and the arguments whose values are local paths (--generate KIND).
#pragma once

#include "common/command_docs/generate_option.h"

namespace kelvo::drive {

command_docs::ProgramDocs program_docs();

}  // namespace kelvo::drive
