/*
 * Builds the --version line from the compiled-in release and commit macros.
 */
#include "common/version.h"

#include "kelvo_commit.h"

namespace kelvo {

std::string_view version() { return KELVO_VERSION; }

std::string_view commit() { return KELVO_COMMIT; }

std::string version_line(std::string_view program) {
  std::string line{program};
  line += ' ';
  line += version();
  // With an empty commit the line ends after the release, e.g. "kelvo 0.9.0".
  if (!commit().empty()) {
    line += " (commit ";
    line += commit();
    line += ')';
  }
  return line;
}

}  // namespace kelvo
