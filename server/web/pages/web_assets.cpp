/*
 * Looks up an embedded asset by exact name with a linear scan, and pairs its bytes and ETag with a
 * media type taken from its extension.
 */
#include "server/web/pages/web_assets.h"

#include <array>
#include <utility>

#include "server/web/pages/embedded_assets.h"

namespace kelvo::server::web {
namespace {

// content_type follows the name's extension; every embedded asset has one of these.
std::string_view content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
  }};
  // The first matching suffix wins; a name ending in none of the four gets
  // application/octet-stream.
  for (const auto& [extension, type] : kTypes) {
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<Asset> find_asset(std::string_view name) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.name == name) return Asset{asset.bytes, content_type(name), asset.etag};
  }
  return std::nullopt;
}

}  // namespace kelvo::server::web
