// Accept: whether a client asked for a page rather than the file itself.
//
//   if (wants_html(request.header("Accept"))) return link_page(...);
#pragma once

#include <string_view>

namespace kelvo::server::web {

// wants_html is true when the Accept header names text/html (or application/xhtml+xml) with a
// quality above 0, as browsers do for a navigation. "*/*" alone (curl, wget) is false, and so
// is an empty or malformed header. Media types compare case-insensitively.
bool wants_html(std::string_view accept);

}  // namespace kelvo::server::web
