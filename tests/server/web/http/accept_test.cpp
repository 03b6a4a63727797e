/*
 * Checks wants_html, which decides from an Accept header value whether a request expects an HTML
 * page. The first test lists headers that must answer true, and the second lists headers that must
 * answer false, including malformed ones.
 */
#include "server/web/http/accept.h"

#include <gtest/gtest.h>

namespace kelvo::server::web {
namespace {

// Media types match case-insensitively. Parameters other than q are skipped even when quoted and
// holding commas, and empty list items are ignored. A zero-quality entry for another type does not
// hide a later text/html.
TEST(AcceptTest, BrowsersNavigatingWantHtml) {
  const std::string_view cases[] = {
      "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",  // Firefox
      "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
      "application/signed-exchange;v=b3;q=0.7",  // Chrome
      "application/xhtml+xml",
      "TEXT/HTML",
      "text/html;q=1.000",
      "text/html ; level=1 ; q=0.001",
      "text/html;charset=\"utf-8, or not\";q=0.5",
      "image/png;q=0, text/html",
      " , text/html ,",
  };
  for (const std::string_view accept : cases) EXPECT_TRUE(wants_html(accept)) << accept;
}

TEST(AcceptTest, ToolsAndExclusionsDoNot) {
  const std::string_view cases[] = {
      "",
      "*/*",
      "text/*",
      "application/json, */*;q=0.5",
      "text/html;q=0",
      "text/html;q=0.000, */*",
      "text/htmlx",
      // Malformed: no quality can be trusted, so the file itself answers.
      "text/html;q=2",
      "text/html;q=1.5",
      "text/html;q=0.0001",
      "text/html;q=",
      "text/html;q",
      "text/html;charset=\"utf-8",
      "text/html junk",
      "text/",
      "/html",
      "text/html, image/png;;",
      "text/html, \x80/x",
  };
  for (const std::string_view accept : cases) EXPECT_FALSE(wants_html(accept)) << accept;
}

}  // namespace
}  // namespace kelvo::server::web
