// The server's log: one line per event on standard error, with the time and the connection.
// Callers never pass a password, token or photo hash.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::server {

// log_line writes "<UTC time> conn <id> <text>"; id 0 is the server itself.
void log_line(std::uint64_t connection, const std::string& text);

}  // namespace kelvo::server
