// The assets built into the library: embedded_assets.cpp is generated at build time (by
// embed_assets.cmake) from assets/ and the npm typefaces, sorted by name.
#pragma once

#include <span>
#include <string_view>

namespace kelvo::server::web {

struct EmbeddedAsset {
  std::string_view name;   // below "/_/", e.g. "fonts/outfit-400-latin.woff2"
  std::string_view bytes;  // the file as it is on disk
  std::string_view etag;   // quoted, from the content's SHA-256
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace kelvo::server::web
