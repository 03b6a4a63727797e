/*
 * Checks parse_request_target, which turns a raw target starting with a slash into a
 * percent-decoded path and an ordered list of query pairs. It also checks the percent_encode and
 * percent_decode helpers.
 */
#include "server/web/http/request_target.h"

#include <gtest/gtest.h>

namespace kelvo::server::web {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The path is decoded without turning + into space and without resolving dot segments, while query
// names and values do turn + into space. Empty pairs are skipped, a name alone gets an empty
// value, and only the first = splits a pair.
TEST(RequestTargetTest, DecodesPathAndQuery) {
  struct Case {
    std::string_view raw;
    std::string path;
    Query query;
  };
  const Case cases[] = {
      {"/", "/", {}},
      {"/l/3fa9?download=1", "/l/3fa9", {{"download", "1"}}},
      {"/b/a%20b+c%2Fd", "/b/a b+c/d", {}},
      {"/b/./../x", "/b/./../x", {}},
      {"/b?prefix=a+b%2Bc&delimiter=%2F", "/b", {{"prefix", "a b+c"}, {"delimiter", "/"}}},
      {"/b?location", "/b", {{"location", ""}}},
      {"/b?a=1&&b=&c=x=y&", "/b", {{"a", "1"}, {"b", ""}, {"c", "x=y"}}},
      {"/b?", "/b", {}},
      {"/%C3%A8?%c3%a8=%E2%82%AC", "/\xC3\xA8", {{"\xC3\xA8", "\xE2\x82\xAC"}}},
  };
  for (const Case& c : cases) {
    auto target = parse_request_target(c.raw);
    ASSERT_TRUE(target.has_value()) << c.raw;
    EXPECT_EQ(target->path, c.path) << c.raw;
    EXPECT_EQ(target->query, c.query) << c.raw;
  }
}

// The target must begin with a slash. Truncated or non-hex escapes, an encoded NUL anywhere, and
// targets longer than MAX_TARGET_BYTES are refused.
TEST(RequestTargetTest, RefusesMalformedTargets) {
  const std::string too_long = "/" + std::string(MAX_TARGET_BYTES, 'a');
  const std::string_view cases[] = {
      "", "l/3fa9", "*", "http://host/x", "/a%", "/a%4", "/a%zz", "/a%00b", "/b?x=%00", "/b?%0=1", "/b?x=%G1", too_long,
  };
  for (const std::string_view raw : cases) EXPECT_FALSE(parse_request_target(raw).has_value()) << raw;
  // A target of exactly MAX_TARGET_BYTES is still accepted, so the limit is inclusive.
  EXPECT_TRUE(parse_request_target(std::string_view(too_long).substr(0, MAX_TARGET_BYTES)).has_value());
}

// Repeated names keep their order, so value returns the first one, and a name without = still
// counts for has.
TEST(RequestTargetTest, HasAndValueFindTheFirstParameter) {
  auto target = parse_request_target("/b?versions&marker=a&marker=b&empty=");
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(target->has("versions"));
  EXPECT_TRUE(target->has("empty"));
  EXPECT_FALSE(target->has("version"));
  EXPECT_EQ(target->value("marker"), "a");
  EXPECT_EQ(target->value("versions"), "");
  EXPECT_EQ(target->value("prefix"), std::nullopt);
}

// Each case round-trips: decoding the expected output, with plus left alone, must give back the
// input.
TEST(PercentCodingTest, EncodesAllButUnreservedBytes) {
  struct Case {
    std::string_view text;
    bool keep_slash;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b/c+d", false, "a%20b%2Fc%2Bd"},
      {"a b/c+d", true, "a%20b/c%2Bd"},
      {"\xC3\xA8\xFF%", true, "%C3%A8%FF%25"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode(c.text, c.keep_slash), c.encoded) << c.text;
    EXPECT_EQ(percent_decode(c.encoded, false), c.text) << c.encoded;
  }
}

TEST(PercentCodingTest, DecodesPlusOnlyWhenAsked) {
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
  EXPECT_EQ(percent_decode("a+b%2B", false), "a+b+");
  EXPECT_EQ(percent_decode("%4", false), std::nullopt);
  EXPECT_EQ(percent_decode("%00", false), std::nullopt);
}

}  // namespace
}  // namespace kelvo::server::web
