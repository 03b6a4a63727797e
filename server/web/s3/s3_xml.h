// S3's XML documents: listing results, the bucket location and error documents.
//
//   ListResult result{...};
//   respond(200, "application/xml", list_result_xml(request, result));
//   respond(404, "application/xml", error_xml(S3Error{S3ErrorCode::NoSuchKey, ...}, "/b/k", id));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/s3/s3_request.h"

namespace kelvo::server::web {

// ListedObject is one entry of a listing's Contents.
struct ListedObject {
  std::string key;  // relative to the bucket
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970
  std::string etag;        // quoted, as in the ETag header
};

// ListResult is one page of a listing, already cut to the request's max-keys.
struct ListResult {
  std::string bucket;
  std::vector<ListedObject> objects;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  // next_after is the last key or common prefix of a truncated page: it becomes
  // NextContinuationToken (v2, through continuation_token) or NextMarker (v1, sent when a
  // delimiter is given, as S3 does).
  std::string next_after;
};

// xml_escape escapes & < > " ' for element text and attribute values.
std::string xml_escape(std::string_view text);

// list_result_xml renders ListBucketResult in the version of the request: v2 with KeyCount,
// ContinuationToken, NextContinuationToken, StartAfter; v1 with Marker and NextMarker. Keys,
// prefixes and the delimiter are URL-encoded when the request asked for encoding-type=url
// (with EncodingType echoed). Owner is never sent.
std::string list_result_xml(const ListRequest& request, const ListResult& result);

// location_xml is GetBucketLocation's answer (the empty LocationConstraint: us-east-1).
std::string location_xml();

// error_xml renders an error document with Code, Message, Resource (the request's path) and
// RequestId.
std::string error_xml(const S3Error& error, std::string_view resource, std::string_view request_id);

}  // namespace kelvo::server::web
