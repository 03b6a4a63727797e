// Names of files received through a transfer page. A visitor's browser sends the file's name;
// it becomes the last segment of a key under "Ricevuti/", so it must stay one segment, be
// readable in every file manager, and never replace a file already there.
//
//   received_name("../../etc/passwd")      // "passwd"
//   numbered("foto.tar.gz", 2)             // "foto (2).tar.gz"
#pragma once

#include <string>
#include <string_view>

namespace kelvo::server::web {

// RECEIVED_FOLDER is where received files land in the owner's home.
inline constexpr std::string_view RECEIVED_FOLDER = "Ricevuti/";

// MAX_RECEIVED_NAME_BYTES bounds a received file's name (before numbering).
inline constexpr std::size_t MAX_RECEIVED_NAME_BYTES = 200;

// received_name keeps what follows the last "/" or "\", drops control characters and invalid
// UTF-8, trims spaces and dots at the ends, cuts it to MAX_RECEIVED_NAME_BYTES on a character
// boundary (keeping a short extension), and names what is left empty "file".
std::string received_name(std::string_view sent);

// cut_to_characters shortens UTF-8 text to at most `bytes` without splitting a character.
std::string cut_to_characters(std::string_view text, std::size_t bytes);

// numbered inserts " (n)" before the extension (the text from the first dot that is not the
// name's first character); n below 2 returns the name unchanged.
std::string numbered(std::string_view name, int n);

}  // namespace kelvo::server::web
