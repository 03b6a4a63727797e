// The server's log: one line per event on standard error, with the time and the connection.
// Callers never pass a password, token or photo hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::server {

// escape_for_log writes control characters and backslashes as \xNN: keys and names a client
// chose cannot start a forged line or move the terminal's cursor.
std::string escape_for_log(std::string_view text);

// log_line writes "<UTC time> conn <id> <text>" (escaped); id 0 is the server itself.
void log_line(std::uint64_t connection, const std::string& text);

}  // namespace kelvo::server
