/*
 * Answers --version and --help before any application object exists, so they print and exit
 * without a window or a single-instance check; every other argument is left for the application.
 */
#include "desktop/app/command_line.h"

#include <cstdio>
#include <string_view>

#include "common/version.h"

namespace kelvo {
namespace {

constexpr char USAGE[] =
    "Kelvo Drive: the desktop application of the Kelvo cloud drive.\n"
    "Usage: kelvo-drive [OPTION]...\n"
    "\n"
    "Opens the drive window, or brings the running one forward; the application stays in the\n"
    "system tray while its window is closed.\n"
    "\n"
    "Options:\n"
    "  --enable-finder          register the drive, as adding \"Kelvo Drive\" does\n"
    "  --reset-finder           remove the drive's registration, then register it again a second later\n"
    "  --signal-finder          ask the running drive to read the listing again\n"
    "  --appearance=light|dark  use the light or dark colours, whatever the desktop prefers\n"
    "  -h, --help               print the options and exit\n"
    "  --version                print the version and exit\n";

}  // namespace

std::optional<int> answerCommandLine(int argc, char** argv) {
  // Scans from argv[1] and the first of the two flags met decides, so `--help --version` prints
  // the usage; arguments must match whole, so `--version=1` or `-hv` match nothing.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--version") {
      std::printf("%s\n", version_line("kelvo-drive").c_str());
      return 0;
    }
    if (argument == "--help" || argument == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace kelvo
