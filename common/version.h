// The version of the programs, set in one place (the project's version in CMakeLists.txt), and
// the commit they were built from when built from a git checkout.
//
//   version_line("kelvo")  // "kelvo 0.9.0 (commit 949ef4b6a1c2)"
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// version is the release, e.g. "0.9.0".
std::string_view version();

// commit is the abbreviated commit, or empty when not built from git.
std::string_view commit();

// version_line is what --version prints: the program, the release and, when known, the commit.
std::string version_line(std::string_view program);

}  // namespace kelvo
