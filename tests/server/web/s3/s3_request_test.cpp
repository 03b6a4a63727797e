/*
 * Checks what turns an HTTP request into an S3 read: the error table; classify, which maps method,
 * key and query to an operation; parse_list_request, which reads ListObjects V1 and V2 parameters;
 * and the continuation tokens that carry the last key from one page to the next. A token is "k1."
 * followed by the key in unpadded URL-safe base64, and only tokens in exactly that form decode.
 */
#include "server/web/s3/s3_request.h"

#include <gtest/gtest.h>

namespace kelvo::server::web {
namespace {

// A parse failure is recorded as a test failure, but an empty RequestTarget is still returned, so
// the calling test carries on instead of throwing from value().
RequestTarget target_of(std::string_view raw) {
  auto target = parse_request_target(raw);
  EXPECT_TRUE(target.has_value()) << raw;
  return target.value_or(RequestTarget{});
}

// Each code needs its HTTP status, a name spelled exactly like the enumerator, which is what
// clients see in the Code element, and a message that is not empty.
TEST(S3RequestTest, EveryErrorCodeHasItsStatusAndWording) {
  struct Case {
    S3ErrorCode code;
    int status;
    std::string_view name;
  };
  const Case cases[] = {
      {S3ErrorCode::AccessDenied, 403, "AccessDenied"},
      {S3ErrorCode::InvalidArgument, 400, "InvalidArgument"},
      {S3ErrorCode::InvalidRange, 416, "InvalidRange"},
      {S3ErrorCode::NoSuchBucket, 404, "NoSuchBucket"},
      {S3ErrorCode::NoSuchKey, 404, "NoSuchKey"},
      {S3ErrorCode::NotImplemented, 501, "NotImplemented"},
      {S3ErrorCode::MethodNotAllowed, 405, "MethodNotAllowed"},
      {S3ErrorCode::InternalError, 500, "InternalError"},
      {S3ErrorCode::SlowDown, 503, "SlowDown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s3_status(c.code), c.status) << c.name;
    EXPECT_EQ(s3_code(c.code), c.name);
    EXPECT_FALSE(s3_message(c.code).empty()) << c.name;
  }
  // This message is pinned word for word, the wording S3 itself sends for a missing key.
  EXPECT_EQ(s3_message(S3ErrorCode::NoSuchKey), "The specified key does not exist.");
}

TEST(S3RequestTest, ClassifiesReadsAndRefusesTheRest) {
  struct Case {
    std::string_view method;
    std::string_view key;
    std::string_view target;
    S3Operation operation;
  };
  // An empty key means the bucket. GET lists it unless the query names a sub-resource, and
  // location is the only one served. HEAD on the bucket is always HeadBucket. On a key, location
  // and plain parameters such as versionId are ignored, while acl, tagging, uploadId and
  // attributes are not served. Every write method gets AccessDenied. OPTIONS and a lower-case
  // method get NotImplemented, so methods are compared with case.
  const Case cases[] = {
      {"GET", "", "/b", S3Operation::ListObjects},
      {"GET", "", "/b?list-type=2&prefix=a%2F&delimiter=%2F", S3Operation::ListObjects},
      {"GET", "", "/b?location", S3Operation::GetBucketLocation},
      {"HEAD", "", "/b", S3Operation::HeadBucket},
      {"HEAD", "", "/b?location", S3Operation::HeadBucket},
      {"GET", "", "/b?acl", S3Operation::NotImplemented},
      {"GET", "", "/b?versions&prefix=a", S3Operation::NotImplemented},
      {"GET", "", "/b?uploads", S3Operation::NotImplemented},
      {"GET", "", "/b?ownershipControls", S3Operation::NotImplemented},
      {"GET", "", "/b?intelligent-tiering", S3Operation::NotImplemented},
      {"GET", "a/b.txt", "/b/a/b.txt", S3Operation::GetObject},
      {"GET", "a/b.txt", "/b/a/b.txt?versionId=null&response-content-type=text%2Fplain", S3Operation::GetObject},
      {"GET", "a", "/b/a?location", S3Operation::GetObject},
      {"HEAD", "a", "/b/a", S3Operation::HeadObject},
      {"GET", "a", "/b/a?acl", S3Operation::NotImplemented},
      {"HEAD", "a", "/b/a?tagging", S3Operation::NotImplemented},
      {"GET", "a", "/b/a?uploadId=1", S3Operation::NotImplemented},
      {"GET", "a", "/b/a?attributes", S3Operation::NotImplemented},
      {"PUT", "", "/b", S3Operation::AccessDenied},
      {"PUT", "a", "/b/a", S3Operation::AccessDenied},
      {"POST", "", "/b?delete", S3Operation::AccessDenied},
      {"DELETE", "a", "/b/a", S3Operation::AccessDenied},
      {"PATCH", "a", "/b/a?acl", S3Operation::AccessDenied},
      {"OPTIONS", "", "/b", S3Operation::NotImplemented},
      {"OPTIONS", "a", "/b/a", S3Operation::NotImplemented},
      {"get", "a", "/b/a", S3Operation::NotImplemented},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.method, c.key, target_of(c.target)), c.operation) << c.method << " " << c.target;
  }
}

TEST(S3RequestTest, ReadsListingParameters) {
  const std::string token = continuation_token("photos/2024/b.jpg");
  auto v2 =
      parse_list_request(target_of("/b?list-type=2&prefix=photos%2F&delimiter=%2F&max-keys=50"
                                   "&encoding-type=url&fetch-owner=true&start-after=photos%2Fa&continuation-token=" +
                                   token));
  ASSERT_TRUE(v2.has_value()) << v2.error().message;
  EXPECT_EQ(v2->version, 2);
  EXPECT_EQ(v2->prefix, "photos/");
  EXPECT_EQ(v2->delimiter, "/");
  EXPECT_EQ(v2->max_keys, 50);
  EXPECT_TRUE(v2->url_encoded);
  EXPECT_TRUE(v2->fetch_owner);
  EXPECT_EQ(v2->after, "photos/2024/b.jpg");  // the token wins over start-after
  EXPECT_EQ(v2->continuation_token, token);
  EXPECT_EQ(v2->start_after, "photos/a");
  EXPECT_EQ(v2->marker, std::nullopt);

  // Without a token, start-after sets the resume point, and V2 ignores marker.
  auto v2_start = parse_list_request(target_of("/b?list-type=2&start-after=x&marker=m"));
  ASSERT_TRUE(v2_start.has_value());
  EXPECT_EQ(v2_start->after, "x");
  EXPECT_EQ(v2_start->marker, std::nullopt);

  // A missing list-type means V1, whose resume point is marker. V2's start-after and
  // continuation-token are dropped unread, so even this bad token raises no error. A max-keys
  // above the cap is lowered to MAX_LIST_KEYS rather than refused.
  auto v1 = parse_list_request(target_of("/b?marker=photos%2Fa&max-keys=5000&start-after=x&continuation-token=bad"));
  ASSERT_TRUE(v1.has_value()) << v1.error().message;
  EXPECT_EQ(v1->version, 1);
  EXPECT_EQ(v1->max_keys, MAX_LIST_KEYS);
  EXPECT_EQ(v1->after, "photos/a");
  EXPECT_EQ(v1->marker, "photos/a");
  EXPECT_EQ(v1->start_after, std::nullopt);
  EXPECT_EQ(v1->continuation_token, std::nullopt);

  // An empty marker is kept as given but sets no resume point, max-keys=0 is accepted, and a
  // missing prefix reads as empty.
  auto plain = parse_list_request(target_of("/b?marker=&max-keys=0"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->max_keys, 0);
  EXPECT_EQ(plain->after, std::nullopt);
  EXPECT_EQ(plain->marker, "");
  EXPECT_EQ(plain->prefix, "");
  EXPECT_FALSE(plain->url_encoded);
}

TEST(S3RequestTest, RefusesBadListingParameters) {
  // max-keys must be plain digits with no sign, at most 2147483647. list-type, when present, may
  // only be 2. encoding-type may only be the lower-case url. In V2, a continuation token is
  // refused when it is empty or not in the form this code writes.
  const std::string_view cases[] = {
      "/b?max-keys=",
      "/b?max-keys",
      "/b?max-keys=-1",
      "/b?max-keys=%2B5",
      "/b?max-keys=ten",
      "/b?max-keys=5x",
      "/b?max-keys=99999999999999999999",
      "/b?max-keys=2147483648",
      "/b?list-type=1",
      "/b?list-type=3",
      "/b?list-type",
      "/b?encoding-type=URL",
      "/b?encoding-type=",
      "/b?list-type=2&continuation-token=",
      "/b?list-type=2&continuation-token=abc",
      "/b?list-type=2&continuation-token=k1.%2A%2A",
  };
  for (const std::string_view raw : cases) {
    auto list = parse_list_request(target_of(raw));
    ASSERT_FALSE(list.has_value()) << raw;
    EXPECT_EQ(list.error().code, S3ErrorCode::InvalidArgument) << raw;
    EXPECT_FALSE(list.error().message.empty()) << raw;
  }
  auto bad_token = parse_list_request(target_of("/b?list-type=2&continuation-token=nope"));
  EXPECT_EQ(bad_token.error().message, "The continuation token provided is incorrect");
  EXPECT_EQ(parse_list_request(target_of("/b?max-keys=2147483647")).value().max_keys, MAX_LIST_KEYS);
}

// Keys of 0 to 3 bytes cover each remainder modulo 3, which base64 ends differently; the rest are
// bytes that are not text and a 1024-byte key, the longest accepted, since the next test refuses
// 1025.
TEST(S3RequestTest, ContinuationTokensRoundTrip) {
  const std::string keys[] = {
      "", "a", "ab", "abc", "photos/2024/\xC3\xA8 t\xC3\xA9.jpg", "\xFF\xFE\x01", std::string(1024, 'k'),
  };
  for (const std::string& key : keys) {
    const std::string token = continuation_token(key);
    EXPECT_TRUE(token.starts_with("k1.")) << token;
    // Apart from the prefix, only the URL-safe base64 alphabet appears, so a token can sit in a
    // query string.
    EXPECT_EQ(token.find_first_not_of("k1.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    EXPECT_EQ(decode_continuation_token(token), key) << token;
  }
}

// Decoding accepts only the form continuation_token writes: the k1 prefix, the URL-safe alphabet
// with no padding, whole bytes with no stray bits, no NUL byte, and at most 1024 bytes of key.
// Each key therefore has one valid token.
TEST(S3RequestTest, RefusesTokensNotMadeHere) {
  const std::string cases[] = {
      "",
      "YWJj",                                      // no prefix
      "k2.YWJj",                                   // another version
      "k1.YWJj=",                                  // padding is never written
      "k1.YW+j",                                   // the standard alphabet
      "k1.Y",                                      // a dangling sixth of a byte
      "k1.YWK",                                    // "ab" with stray low bits
      "k1.AA",                                     // a NUL byte
      "k1.YQBi",                                   // "a\0b"
      continuation_token(std::string(1025, 'k')),  // longer than any key
      "k1." + std::string(4000, 'A'),
  };
  // The last case, 4000 characters, would decode to 3000 bytes, far past the 1024-byte limit.
  for (const std::string& token : cases) EXPECT_EQ(decode_continuation_token(token), std::nullopt) << token;
}

}  // namespace
}  // namespace kelvo::server::web
