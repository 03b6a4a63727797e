// Names beside a name: the key a second copy of a file takes in its folder, with a remark
// between the name and its extension ("notes (conflitto 2026-12-13 11.30).txt",
// "notes (ripristinato).txt").
//
// The extension is what follows the last dot of the last path segment, so that "photo.2024.jpg"
// keeps ".jpg" and "archive.tar.gz" becomes "archive.tar (remark).gz"; a name whose only dot is
// its first character (".bashrc") or that has none ("Makefile") gets the remark at its end.
//
//   name_beside("docs/a.txt", "ripristinato");   // "docs/a (ripristinato).txt"
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// name_beside puts " (" + remark + ")" before the extension of the last segment of `path`.
std::string name_beside(std::string_view path, std::string_view remark);

}  // namespace kelvo
