// object_response: the answer to GET or HEAD of a stored object, shared by share links and
// buckets: entity tag and Last-Modified, 304 for a copy the client already holds, one byte
// range (206, or 416 with Content-Range "bytes */size"), the stored media type, and the bytes
// streamed from the chunk files.
//
//   auto response = object_response(request, manifest, chunk_store);
//   response.headers.emplace_back("Content-Disposition", attachment(name));
#pragma once

#include <optional>
#include <string>

#include "core/content/manifest.h"
#include "server/store/chunk_store.h"
#include "server/web/web_exchange.h"

namespace kelvo::server::web {

// entity_tag is the quoted ETag of an object.
std::string entity_tag(const Manifest& manifest);

// safe_media_type is the stored media type when it is a plain "type/subtype" with optional
// parameters in printable ASCII, otherwise "application/octet-stream".
std::string safe_media_type(const std::optional<std::string>& stored);

// object_response answers `request` (GET or HEAD) with the object. A 416 carries no body: the
// caller adds the one its clients expect.
WebResponse object_response(const WebRequest& request, const Manifest& manifest, const ChunkStore& chunks);

}  // namespace kelvo::server::web
