#include "server/store/s3_location.h"

#include <gtest/gtest.h>

#include "server/store/chunk_location.h"

namespace kelvo::server {
namespace {

TEST(S3LocationTest, ReadsBucketPrefixAndParameters) {
  struct Case {
    const char* text;
    S3Location expected;
  };
  const Case cases[] = {
      {"s3://kelvo/chunks?endpoint=http://127.0.0.1:9000",
       {"kelvo", "chunks", "http://127.0.0.1:9000", "us-east-1", true, ""}},
      {"s3://kelvo-data/a/b.c/d_e/?endpoint=https://s3.example.org/&region=eu-central-2",
       {"kelvo-data", "a/b.c/d_e", "https://s3.example.org", "eu-central-2", true, ""}},
      {"s3://my.bucket", {"my.bucket", "", "https://s3.us-east-1.amazonaws.com", "us-east-1", false, ""}},
      {"s3://bkt/p?region=eu-west-1&style=path",
       {"bkt", "p", "https://s3.eu-west-1.amazonaws.com", "eu-west-1", true, ""}},
      {"s3://bkt/p?endpoint=http%3A%2F%2F%5B%3A%3A1%5D%3A9000&style=virtual&credentials=%2Fetc%2Fkelvo%2Fs3%20keys",
       {"bkt", "p", "http://[::1]:9000", "us-east-1", false, "/etc/kelvo/s3 keys"}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_s3_location(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << to_string(parsed.error());
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(S3LocationTest, AddressesObjectsByPathOrVirtualHost) {
  auto local = parse_s3_location("s3://kelvo/run-1/store?endpoint=http://127.0.0.1:9000").value();
  EXPECT_EQ(local.object_url(local.object_key("ab12")), "http://127.0.0.1:9000/kelvo/run-1/store/ab12");
  EXPECT_EQ(local.bucket_url(), "http://127.0.0.1:9000/kelvo");
  EXPECT_EQ(local.describe(), "s3://kelvo/run-1/store");
  auto aws = parse_s3_location("s3://kelvo?region=eu-west-1").value();
  EXPECT_EQ(aws.object_url(aws.object_key("ab12")), "https://kelvo.s3.eu-west-1.amazonaws.com/ab12");
  EXPECT_EQ(aws.key_prefix(), "");
}

TEST(S3LocationTest, RefusesWhatItCannotUseWithoutEchoingIt) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"http://kelvo/chunks", "starts with s3://"},
      {"s3://Kelvo", "bucket name"},
      {"s3://ab", "bucket name"},
      {"s3://-kelvo", "bucket name"},
      {"s3://kelvo/a//b", "prefix"},
      {"s3://kelvo/a/../b", "prefix"},
      {"s3://kelvo/a b", "prefix"},
      {"s3://kelvo/a%2Fb", "prefix"},
      {"s3://kelvo/p?endpoint=ftp://host", "http:// or https://"},
      {"s3://kelvo/p?endpoint=https://AKIAEXAMPLE:sEcReT123@host", "must not hold credentials"},
      {"s3://kelvo/p?endpoint=https://host/path", "host is malformed"},
      {"s3://kelvo/p?endpoint=https://host:0", "port"},
      {"s3://kelvo/p?endpoint=https://host:99999", "port"},
      {"s3://kelvo/p?endpoint=https://host:12a", "port"},
      {"s3://kelvo/p?endpoint=https://", "no host"},
      {"s3://kelvo/p?region=EU_WEST", "region"},
      {"s3://kelvo/p?style=sideways", "path or virtual"},
      {"s3://kelvo/p?secret=sEcReT123", "unknown parameter"},
      {"s3://kelvo/p?region=a&region=b", "given twice"},
      {"s3://kelvo/p?region", "has no value"},
      {"s3://kelvo/p?region=%zz", "malformed"},
      {"s3://kelvo/p?credentials=", "credentials file is empty"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_s3_location(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, StoreError::Kind::InvalidSetting) << c.text;
    EXPECT_NE(parsed.error().detail.find(c.says), std::string::npos) << c.text << ": " << parsed.error().detail;
    EXPECT_EQ(parsed.error().detail.find("sEcReT123"), std::string::npos) << c.text;
  }
  EXPECT_FALSE(parse_s3_location("s3://kelvo/" + std::string(5000, 'a')).has_value());
}

TEST(ChunkLocationTest, NamesAFolderOrABucket) {
  const std::filesystem::path data = "/var/lib/kelvo";
  EXPECT_EQ(std::get<std::filesystem::path>(parse_chunk_location("", data).value()), data / "chunks");
  EXPECT_EQ(std::get<std::filesystem::path>(parse_chunk_location("dir:/srv/chunks/", data).value()), "/srv/chunks/");
  EXPECT_TRUE(std::filesystem::path(std::get<std::filesystem::path>(parse_chunk_location("dir:rel", data).value()))
                  .is_absolute());
  EXPECT_EQ(std::get<S3Location>(parse_chunk_location("s3://kelvo/x?endpoint=http://h:1", data).value()).prefix, "x");
  EXPECT_FALSE(is_folder(parse_chunk_location("s3://kelvo", data).value()));
  for (const char* bad : {"dir:", "/srv/chunks", "file:///srv", "s3://"})
    EXPECT_EQ(parse_chunk_location(bad, data).error().kind, StoreError::Kind::InvalidSetting) << bad;
}

}  // namespace
}  // namespace kelvo::server
