// Names from the server shown on a terminal: a key may hold any character, and control
// characters written raw would move the cursor, recolour the screen or hide the rest of a line.
//
//   std::puts((to_terminal ? escape_controls(key) : key).c_str());
#pragma once

#include <string>
#include <string_view>

namespace kelvo::cli {

// escape_controls writes `text` (UTF-8) so that a terminal shows every byte of it as visible
// characters: tab, line feed and carriage return as \t, \n and \r; the other C0 controls and DEL
// as \xNN; C1 controls (U+0080 to U+009F) as \u00NN; bytes that are not part of valid UTF-8 as
// \xNN; a backslash as \\, so that an escape can be told from the same characters typed. Any other
// character is kept as it is.
std::string escape_controls(std::string_view text);

}  // namespace kelvo::cli
