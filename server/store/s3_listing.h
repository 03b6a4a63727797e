// S3 listing and error bodies: what the object store answers in XML, read without an XML
// library. Only the few elements the chunk engine needs are looked at; the rest is skipped.
//
//   auto page = parse_s3_list_page(body);      // a ListObjectsV2 result
//   for (const ListedObject& o : page->objects) ...
//   if (page->truncated) next request with page->next_token
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::server {

struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  std::int64_t modified_at = 0;  // seconds since 1970 (LastModified)
};

struct ListPage {
  std::vector<ListedObject> objects;
  bool truncated = false;
  std::string next_token;  // set when truncated
};

// parse_s3_list_page reads a ListBucketResult. Errors: a text saying what is malformed.
[[nodiscard]] std::expected<ListPage, std::string> parse_s3_list_page(std::string_view xml);

// s3_error_code is the <Code> of an S3 error body ("NoSuchKey", "SlowDown", ...), or empty.
std::string s3_error_code(std::string_view xml);

// decimal_number reads a whole unsigned decimal number, as S3 writes sizes and lengths; nothing
// for any other text.
std::optional<std::uint64_t> decimal_number(std::string_view text);

}  // namespace kelvo::server
