// What kelvo-drive answers on its command line without starting: --version and --help. Any other
// argument goes to the application (the drive's options, forwarded to a running instance).
#pragma once

#include <optional>

namespace kelvo {

// answerCommandLine prints the version or the usage and gives the exit status when asked for
// one of them, nothing otherwise.
std::optional<int> answerCommandLine(int argc, char** argv);

}  // namespace kelvo
