// S3Location: where an S3-compatible bucket keeps the chunks, as given to `--chunks`.
//
//   s3://BUCKET[/PREFIX][?endpoint=URL][&region=REGION][&style=path|virtual][&credentials=FILE]
//
// Objects are named PREFIX/<64 hex digits>. `endpoint` is the service's base URL,
// http(s)://host[:port] with no path, user or query (for MinIO, Ceph RGW, Garage, a local test
// server); without it the location is AWS's own, https://s3.REGION.amazonaws.com. `region`
// (default us-east-1) goes into every signature. Addressing is by path (endpoint/BUCKET/key)
// whenever an endpoint is given, as local engines expect, and by virtual host
// (BUCKET.s3.REGION.amazonaws.com/key) otherwise; `style` overrides either. `credentials` names
// a file with the keys (s3_credentials.h); without it they come from the environment. Values
// may be percent-encoded. A location never holds a secret, and its parser refuses one that tries
// (a user or password in the endpoint).
//
//   auto where = parse_s3_location("s3://kelvo/chunks?endpoint=http://127.0.0.1:9000");
//   where->object_url("chunks/ab…")   // "http://127.0.0.1:9000/kelvo/chunks/ab…"
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/store/store_error.h"

namespace kelvo::server {

struct S3Location {
  std::string bucket;
  std::string prefix;    // no leading or trailing '/'; may be empty
  std::string endpoint;  // scheme://host[:port], no trailing '/'
  std::string region = "us-east-1";
  bool path_style = true;
  std::string credentials_file;  // empty: the environment's keys

  // object_key is the key of a chunk named `name` (its hex digest) under the prefix.
  std::string object_key(std::string_view name) const;
  // key_prefix is what every object key of the location starts with: the prefix and '/', or nothing.
  std::string key_prefix() const;
  // bucket_url is the URL of the bucket (for listings); object_url that of an object key, whose
  // characters need no escaping (the parser allows none that would in the prefix).
  std::string bucket_url() const;
  std::string object_url(std::string_view key) const;
  // describe is "s3://BUCKET/PREFIX": for logs and errors.
  std::string describe() const;

  friend bool operator==(const S3Location&, const S3Location&) = default;
};

// S3_SCHEME starts every S3 location.
inline constexpr std::string_view S3_SCHEME = "s3://";

// parse_s3_location reads a location. Errors: InvalidSetting naming what is wrong (never echoing
// the text, which an operator may have got wrong by pasting a secret into it).
[[nodiscard]] std::expected<S3Location, StoreError> parse_s3_location(std::string_view text);

}  // namespace kelvo::server
