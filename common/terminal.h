// Reading a secret from the user without it ever appearing in a command line.
//
//   auto password = read_secret("Password: ");   // no echo on a terminal; else one line of stdin
#pragma once

#include <optional>
#include <string>

namespace kelvo {

// read_secret prompts on standard error and reads one line with echo off when standard input is
// a terminal; otherwise it reads one line of standard input without prompting. The line's end is
// dropped. Nothing when the input ended before a line.
std::optional<std::string> read_secret(const std::string& prompt);

}  // namespace kelvo
