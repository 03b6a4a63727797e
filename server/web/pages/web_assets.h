// The web face's static files, built into the server: the style sheet, the transfer page's
// script, the brand's mark, the scenes' artwork and the typefaces (Bricolage Grotesque and
// Outfit, as the application bundles them). Served under "/_/<name>" on every host, with a
// long cache lifetime.
//
//   if (auto asset = find_asset("kelvo.css")) respond(200, asset->content_type, asset->bytes);
#pragma once

#include <optional>
#include <string_view>

namespace kelvo::server::web {

struct Asset {
  std::string_view bytes;
  std::string_view content_type;  // e.g. "text/css; charset=utf-8", "font/woff2"
  std::string_view etag;          // quoted, from the content
};

// find_asset looks up a name below "/_/" ("kelvo.css", "fonts/outfit-400.woff2"); nothing for
// any other name.
std::optional<Asset> find_asset(std::string_view name);

}  // namespace kelvo::server::web
