/*
 * Builds the GET or HEAD answer for a stored object from its manifest, in a fixed order:
 * validators, then conditional and range handling, then the media type and a body read later from
 * chunk files. The ETag wraps the store's tag of the chunk list. A matching If-None-Match returns
 * 304 before any range is looked at. A range counts only when If-Range allows it, and a
 * zero-length answer carries no reader.
 */
#include "server/web/object_response.h"

#include <memory>

#include "server/store/object_store.h"
#include "server/web/http/byte_range.h"
#include "server/web/http/entity_tag.h"
#include "server/web/http/http_date.h"
#include "server/web/http/http_text.h"
#include "server/web/object_body.h"

namespace kelvo::server::web {
namespace {

// is_media_type accepts token "/" token, then anything printable (the parameters).
bool is_media_type(std::string_view text) {
  // Empty text, or text longer than 255 characters, is refused outright.
  if (text.empty() || text.size() > 255) return false;
  std::size_t i = 0;
  auto token = [&] {
    const std::size_t begin = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    return i > begin;
  };
  // A non-empty type token must come before the '/', then a non-empty subtype token: "text/html;
  // charset=utf-8" passes, while "/html" and "text" fail.
  if (!token() || i >= text.size() || text[i] != '/') return false;
  ++i;
  if (!token()) return false;
  // Parameters may hold only printable ASCII, so tabs, line breaks and non-ASCII bytes all reject
  // the whole type.
  for (; i < text.size(); ++i)
    if (text[i] < 0x20 || text[i] > 0x7e) return false;
  return true;
}

}  // namespace

std::string entity_tag(const Manifest& manifest) { return "\"" + ObjectStore::content_tag(manifest.chunks) + "\""; }

std::string safe_media_type(const std::optional<std::string>& stored) {
  return stored && is_media_type(*stored) ? *stored : "application/octet-stream";
}

WebResponse object_response(const WebRequest& request, const Manifest& manifest, const ChunkStore& chunks) {
  WebResponse response;
  response.policy = Policy::Content;
  const std::string etag = entity_tag(manifest);
  response.headers = {{"ETag", etag}, {"Last-Modified", http_date(manifest.mtime)}, {"Accept-Ranges", "bytes"}};
  if (none_match(request.header("If-None-Match"), etag)) {
    response.status = 304;
    return response;
  }
  RangeRequest range;
  // When If-Range does not match, Range is not parsed at all.
  if (range_applies(request.header("If-Range"), etag)) range = parse_range(request.header("Range"), manifest.size);
  if (range.kind == RangeRequest::Unsatisfiable) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(manifest.size));
    return response;
  }
  response.headers.emplace_back("Content-Type", safe_media_type(manifest.content_type));
  std::uint64_t first = 0;
  std::uint64_t length = manifest.size;
  if (range.kind == RangeRequest::Partial) {
    response.status = 206;
    first = range.first;
    length = range.length();
    // For example, bytes 0-499 of a 1000-byte object give "bytes 0-499/1000" and a length of 500.
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" +
                                                       std::to_string(manifest.size));
  }
  // An empty object, or a HEAD of one, leaves reader unset and reader_size at its default.
  if (length > 0) {
    // chunks is captured by reference into a reader that outlives this call, so the ChunkStore
    // must outlive the response.
    auto open_chunk = [&chunks](const ChunkRef& ref) { return chunks.open_content(ref.hash, ref.len); };
    response.reader = std::make_unique<ObjectBody>(open_chunk, manifest.chunks, first);
    response.reader_size = length;
  }
  return response;
}

}  // namespace kelvo::server::web
