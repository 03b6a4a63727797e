// Entity tags (RFC 9110 §8.8.3) and the conditions on them: If-None-Match (a fresh copy is
// answered 304) and If-Range (a range applies only to the same representation).
//
//   if (none_match(request.header("If-None-Match"), etag)) return not_modified(etag);
#pragma once

#include <string_view>

namespace kelvo::server::web {

// none_match is true when the If-None-Match header value lists `etag` (weak comparison: W/
// prefixes are ignored on both sides) or is "*". `etag` is the quoted form, e.g. "\"ab12-3\"".
// An empty or malformed header is false.
bool none_match(std::string_view header, std::string_view etag);

// range_applies is true when there is no If-Range header (empty), or when it is exactly
// `etag` (strong comparison: a weak tag or a date never matches, so the whole body is sent).
bool range_applies(std::string_view if_range, std::string_view etag);

}  // namespace kelvo::server::web
