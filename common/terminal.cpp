/*
 * Reads one line of standard input as a secret, switching terminal echo off for the read and
 * restoring the saved settings afterwards.
 */
#include "common/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kelvo {

std::optional<std::string> read_secret(const std::string& prompt) {
  const bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Restored even when getline failed; the newline echo swallowed goes to standard error.
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  // Also drops the carriage return of a CRLF line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kelvo
