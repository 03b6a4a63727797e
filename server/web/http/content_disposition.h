// Content-Disposition for downloads (RFC 6266 with the RFC 8187 extended parameter).
//
//   headers.add("Content-Disposition", attachment("Relazione è pronta.pdf"));
//   // attachment; filename="Relazione _ pronta.pdf"; filename*=UTF-8''Relazione%20%C3%A8%20pronta.pdf
#pragma once

#include <string>
#include <string_view>

namespace kelvo::server::web {

// attachment names `file_name` (UTF-8, from a key: any bytes) for a download. The quoted
// fallback keeps printable ASCII and replaces every other byte and the characters " \ by "_"
// (one "_" per UTF-8 character); filename* carries the exact bytes percent-encoded. Control
// characters (CR, LF, ...) never reach the header in either form: they are dropped. An empty
// name (after dropping) becomes "download".
std::string attachment(std::string_view file_name);

}  // namespace kelvo::server::web
