// What kelvo says about itself in its manual page and completions besides its options: the
// prose of the page and the arguments whose values are local paths (kelvo --generate KIND).
#pragma once

#include "common/command_docs/generate_option.h"

namespace kelvo::cli {

command_docs::ProgramDocs program_docs();

}  // namespace kelvo::cli
