// S3Request: what an anonymous S3 request to a published bucket asks for.
//
// The endpoint is read-only: listings (ListObjectsV2 and the older ListObjects that s3cmd and
// rclone still send), GetBucketLocation, HeadBucket, GetObject and HeadObject. Every write
// (PUT, POST, DELETE) is AccessDenied; other sub-resources of a bucket or object (?acl,
// ?policy, ?uploads, ...) are NotImplemented.
//
//   auto op = classify(method, key, target);            // key: after the bucket, decoded
//   if (op == S3Operation::ListObjects) {
//     auto list = parse_list_request(target);
//     if (!list) return s3_error(list.error());
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/web/http/request_target.h"

namespace kelvo::server::web {

enum class S3Operation {
  ListObjects,        // GET on the bucket (with or without list-type=2)
  GetBucketLocation,  // GET on the bucket with ?location
  HeadBucket,         // HEAD on the bucket
  GetObject,          // GET on a key
  HeadObject,         // HEAD on a key
  AccessDenied,       // any write: PUT, POST, DELETE, PATCH
  NotImplemented,     // another method, or a sub-resource this endpoint does not serve
};

// S3ErrorCode names the S3 error documents this endpoint answers with; s3_status gives each
// one's HTTP status and s3_code its <Code> text.
enum class S3ErrorCode {
  AccessDenied,       // 403
  InvalidArgument,    // 400
  InvalidRange,       // 416
  NoSuchBucket,       // 404
  NoSuchKey,          // 404
  NotImplemented,     // 501
  MethodNotAllowed,   // 405
  InternalError,      // 500
  SlowDown,           // 503
};

struct S3Error {
  S3ErrorCode code = S3ErrorCode::InternalError;
  std::string message;  // English, as S3 words them ("The specified key does not exist.")
};

int s3_status(S3ErrorCode code);
std::string_view s3_code(S3ErrorCode code);
// s3_message is S3's own wording of each code, for errors raised without a particular message.
std::string_view s3_message(S3ErrorCode code);

// classify names the operation of a request. `key` is the object key after the bucket (empty
// for the bucket itself); `method` is the request method in upper case.
S3Operation classify(std::string_view method, std::string_view key, const RequestTarget& target);

// MAX_LIST_KEYS is the most keys one listing page returns (S3's own limit).
inline constexpr int MAX_LIST_KEYS = 1000;

// ListRequest is a listing's parameters.
struct ListRequest {
  int version = 1;                  // 2 with list-type=2
  std::string prefix;               // "prefix"
  std::string delimiter;            // "delimiter": empty means none
  int max_keys = MAX_LIST_KEYS;     // "max-keys", clamped to 0..1000
  bool url_encoded = false;         // "encoding-type=url"
  bool fetch_owner = false;         // "fetch-owner=true" (v2)
  // Where the page starts: the listing resumes strictly after this key (or common prefix).
  // v2: the decoded continuation-token, else start-after; v1: marker.
  std::optional<std::string> after;
  std::optional<std::string> continuation_token;  // v2, as sent (echoed back)
  std::optional<std::string> start_after;         // v2, as sent (echoed back)
  std::optional<std::string> marker;              // v1, as sent (echoed back)
};

// parse_list_request reads a listing's query. Errors (InvalidArgument): max-keys not a
// non-negative decimal number, list-type other than 2, an encoding-type other than "url", a
// continuation token this endpoint did not make.
std::expected<ListRequest, S3Error> parse_list_request(const RequestTarget& target);

// continuation_token makes the opaque token that resumes a listing after `key` (or after a
// common prefix); decode_continuation_token reverses it, nothing for a token not made here.
std::string continuation_token(std::string_view key);
std::optional<std::string> decode_continuation_token(std::string_view token);

}  // namespace kelvo::server::web
