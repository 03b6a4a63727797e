/*
 * Checks attachment, which builds a download header from a file name. The header holds a quoted
 * ASCII filename fallback and a filename* parameter with the name percent-encoded as UTF-8. The
 * second test isolates the fallback by cutting the header at "; filename*".
 */
#include "server/web/http/content_disposition.h"

#include <gtest/gtest.h>

namespace kelvo::server::web {
namespace {

// In the fallback, each non-ASCII character, quote and backslash becomes an underscore. Control
// characters, including tab, are dropped from both parameters. A name left empty after that
// becomes "download" in both.
TEST(ContentDispositionTest, AttachmentCarriesAnAsciiFallbackAndTheExactName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"Relazione \xC3\xA8.pdf", "attachment; filename=\"Relazione _.pdf\"; filename*=UTF-8''Relazione%20%C3%A8.pdf"},
      {"Relazione \xC3\xA8 pronta.pdf",
       "attachment; filename=\"Relazione _ pronta.pdf\"; filename*=UTF-8''Relazione%20%C3%A8%20pronta.pdf"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "attachment; filename=\"_ _\"; filename*=UTF-8''%E2%82%AC%20%F0%9F%98%80"},
      {"say \"hi\"\\.txt", "attachment; filename=\"say _hi__.txt\"; filename*=UTF-8''say%20%22hi%22%5C.txt"},
      {"a\r\nSet-Cookie: x\t.txt",
       "attachment; filename=\"aSet-Cookie: x.txt\"; filename*=UTF-8''aSet-Cookie%3A%20x.txt"},
      {"\r\n\x7F", "attachment; filename=\"download\"; filename*=UTF-8''download"},
      {"", "attachment; filename=\"download\"; filename*=UTF-8''download"},
  };
  for (const auto& [name, header] : cases) EXPECT_EQ(attachment(name), header) << name;
}

// Each byte that does not belong to valid UTF-8 becomes its own underscore, while a whole valid
// multi-byte character becomes a single one, as the last case shows.
TEST(ContentDispositionTest, EachByteThatIsNotUtf8BecomesOneUnderscore) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\xFF"
       "b",
       "a_b"},
      {"\xC3", "_"},                 // a lead byte cut short
      {"\xC3\xA8\xA8", "__"},        // a stray continuation byte after a whole character
      {"\xE2\x82", "__"},            // a three-byte character cut short
      {"\xC0\xAF", "__"},            // an overlong "/"
      {"\xED\xA0\x80", "___"},       // a surrogate
      {"\xF4\x90\x80\x80", "____"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80x", "_x"},
  };
  for (const auto& [name, fallback] : cases) {
    const std::string header = attachment(name);
    EXPECT_EQ(header.substr(0, header.find("; filename*")), "attachment; filename=\"" + std::string(fallback) + "\"")
        << header;
  }
}

}  // namespace
}  // namespace kelvo::server::web
