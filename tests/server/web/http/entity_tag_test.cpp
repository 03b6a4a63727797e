/*
 * Checks the two entity-tag comparisons: none_match for an If-None-Match header list and
 * range_applies for an If-Range value.
 */
#include "server/web/http/entity_tag.h"

#include <gtest/gtest.h>

namespace kelvo::server::web {
namespace {

// The W/ weak prefix is ignored on either side, comparison is case-sensitive, a comma inside a
// quoted tag does not split it, and a lone * matches any tag. Any malformed item makes the whole
// header fail to match: a bare token, a missing comma, an unclosed quote, a space inside the
// quotes, a lowercase w/, or * listed beside tags.
TEST(EntityTagTest, NoneMatchComparesWeakly) {
  struct Case {
    std::string_view header;
    std::string_view etag;
    bool matches;
  };
  const Case cases[] = {
      {"\"ab12-3\"", "\"ab12-3\"", true},
      {"W/\"ab12-3\"", "\"ab12-3\"", true},
      {"\"ab12-3\"", "W/\"ab12-3\"", true},
      {"\"x\", \"ab12-3\"", "\"ab12-3\"", true},
      {"\"x\",W/\"ab12-3\" ,", "\"ab12-3\"", true},
      {"\"a,b\", \"c\"", "\"a,b\"", true},
      {" * ", "\"ab12-3\"", true},
      {"\"ab12-4\"", "\"ab12-3\"", false},
      {"\"AB12-3\"", "\"ab12-3\"", false},
      {"ab12-3", "\"ab12-3\"", false},
      {"", "\"ab12-3\"", false},
      {",,", "\"ab12-3\"", false},
      // A malformed header is no match even when it holds the tag.
      {"\"ab12-3\", x", "\"ab12-3\"", false},
      {"\"ab12-3\" \"x\"", "\"ab12-3\"", false},
      {"\"ab12-3\", \"x", "\"ab12-3\"", false},
      {"\"a b\"", "\"a b\"", false},
      {"w/\"ab12-3\"", "\"ab12-3\"", false},
      {"*, \"ab12-3\"", "\"ab12-3\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(none_match(c.header, c.etag), c.matches) << c.header << " vs " << c.etag;
}

// An empty If-Range lets the range apply. Otherwise only an identical strong tag does, so weak
// tags, dates and * all return false.
TEST(EntityTagTest, RangeAppliesOnlyToTheSameStrongTag) {
  struct Case {
    std::string_view if_range;
    std::string_view etag;
    bool applies;
  };
  const Case cases[] = {
      {"", "\"ab12-3\"", true},
      {"\"ab12-3\"", "\"ab12-3\"", true},
      {" \"ab12-3\" ", "\"ab12-3\"", true},
      {"\"ab12-4\"", "\"ab12-3\"", false},
      {"W/\"ab12-3\"", "\"ab12-3\"", false},
      {"W/\"ab12-3\"", "W/\"ab12-3\"", false},
      {"Thu, 01 Jan 1970 00:00:00 GMT", "\"ab12-3\"", false},
      {"*", "\"ab12-3\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(range_applies(c.if_range, c.etag), c.applies) << c.if_range;
}

}  // namespace
}  // namespace kelvo::server::web
