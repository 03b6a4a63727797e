/*
 * Checks the asset table behind find_asset against the pages that use it. The first test gathers
 * every asset path named by the rendered pages and the stylesheet and requires each to exist. The
 * others check content types, leading bytes, tags, and that near-miss names find nothing.
 */
#include "server/web/pages/web_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server/web/pages/web_pages.h"

namespace kelvo::server::web {
namespace {

// names_in collects the first group of every match of `pattern` in `text`.
std::set<std::string> names_in(const std::string& text, const std::regex& pattern) {
  std::set<std::string> names;
  // Only group 1 is kept, so each pattern must capture the name in its first parentheses.
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// Renders each page kind once and the transfer page for scenes 0 through 3, so artwork used by
// only one scene is still gathered.
std::vector<std::string> every_page() {
  std::vector<std::string> pages = {link_page({"a.txt", 1, 0, "/l/x"}), expired_link_page(), not_found_page(),
                                    message_page("Errore", "Riprova.")};
  for (std::int64_t scene = 0; scene < 4; ++scene) pages.push_back(transfer_page({"Ada", scene, 1000}));
  return pages;
}

TEST(WebAssetsTest, EverythingThePagesUseIsThere) {
  std::set<std::string> used;
  for (const std::string& page : every_page()) {
    // Only references under /_/ are gathered, and the prefix stays outside the captured name.
    used.merge(names_in(page, std::regex(R"((?:href|src)="/_/([^"]+)\")")));
  }
  auto css = find_asset("kelvo.css");
  ASSERT_TRUE(css);
  const std::string sheet(css->bytes);
  const std::set<std::string> in_sheet = names_in(sheet, std::regex(R"(url\(([^)]*)\))"));
  for (const std::string& url : in_sheet) {
    ASSERT_TRUE(url.starts_with("/_/")) << url;
    // Cutting the three characters of /_/ leaves the bare name that find_asset takes.
    used.insert(url.substr(3));
  }
  // A floor on the count catches a pattern that quietly stops matching.
  EXPECT_GE(used.size(), 20U) << "the sheet names the typefaces, the pages the artwork";
  for (const std::string& name : used) EXPECT_TRUE(find_asset(name)) << name;
}

TEST(WebAssetsTest, AssetsCarryTypesAndTags) {
  const struct {
    std::string name, type, starts;
  } cases[] = {
      {"kelvo.css", "text/css; charset=utf-8", "/*"},
      {"transfer.js", "text/javascript; charset=utf-8", "//"},
      {"mark.svg", "image/svg+xml", "<svg"},
      {"favicon.svg", "image/svg+xml", "<svg"},
      {"scene-2.svg", "image/svg+xml", "<svg"},
      {"fonts/bricolage-800-latin-ext.woff2", "font/woff2", "wOF2"},
      {"fonts/outfit-400-latin.woff2", "font/woff2", "wOF2"},
  };
  std::set<std::string_view> tags;
  for (const auto& c : cases) {
    auto asset = find_asset(c.name);
    ASSERT_TRUE(asset) << c.name;
    EXPECT_EQ(asset->content_type, c.type);
    EXPECT_TRUE(asset->bytes.starts_with(c.starts)) << c.name;
    // A tag is sixteen lowercase hex digits in double quotes, and no two assets here share one.
    EXPECT_TRUE(std::regex_match(std::string(asset->etag), std::regex("\"[0-9a-f]{16}\""))) << asset->etag;
    tags.insert(asset->etag);
  }
  EXPECT_EQ(tags.size(), std::size(cases)) << "different content, different tags";
}

// Lookup is exact and case-sensitive: a slash at either end, a dot segment, a folder name or a
// wrong extension finds nothing, and neither does a scene number beyond the artwork.
TEST(WebAssetsTest, OtherNamesFindNothing) {
  for (const char* name : {"", "kelvo", "/kelvo.css", "kelvo.css/", "KELVO.CSS", "../kelvo.css", "fonts/", "fonts",
                           "send", "scene-3.svg", "fonts/outfit-400-latin.woff"}) {
    EXPECT_FALSE(find_asset(name)) << name;
  }
}

}  // namespace
}  // namespace kelvo::server::web
