/*
 * Checks the HTML page builders. Tests cover escaping of user text, replacement of broken UTF-8,
 * Italian size and date wording, the scene fallback, the upload form's parts, and a fixed document
 * head with no inline script or style.
 */
#include "server/web/pages/web_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>

namespace kelvo::server::web {
namespace {

using namespace std::string_literals;

// Inputs that would break out of text or an attribute if written raw. kEscaped holds, at the same
// index, the form each must take in the page.
const std::string kHostile[] = {
    "<script>alert(1)</script>",
    "\" onmouseover=\"x",
    "' onfocus='y' x='",
    "</title><h1>&amp;</h1>",
};
// Angle brackets, both quotes and ampersands are escaped, including an ampersand already written
// as an entity, as the last entry shows.
const std::string kEscaped[] = {
    "&lt;script&gt;alert(1)&lt;/script&gt;",
    "&quot; onmouseover=&quot;x",
    "&#39; onfocus=&#39;y&#39; x=&#39;",
    "&lt;/title&gt;&lt;h1&gt;&amp;amp;&lt;/h1&gt;",
};

// Every page the server can send for one piece of user text.
std::vector<std::string> pages_with(const std::string& text) {
  // User text goes into the link page's file name, both fields of a message page, the body of a
  // fixed-title message, and the transfer page title.
  return {link_page({text, 1, 0, "/l/ab12?download=1"}), message_page(text, text),
          message_page("Troppe richieste", text), transfer_page({text, 0, 1000})};
}

TEST(WebPagesTest, UserTextShowsLiterally) {
  for (std::size_t i = 0; i < std::size(kHostile); ++i) {
    for (const std::string& page : pages_with(kHostile[i])) {
      EXPECT_EQ(page.find(kHostile[i]), std::string::npos) << page;
      EXPECT_NE(page.find(kEscaped[i]), std::string::npos) << kHostile[i];
      // An on-prefixed attribute after whitespace inside any tag would mean an event handler
      // leaked in from the input.
      EXPECT_FALSE(std::regex_search(page, std::regex(R"(<[^>]*\son[a-z]+=)"))) << page;
    }
  }
}

// Each byte outside valid UTF-8 shows as one U+FFFD, as does each control character other than
// tab. Valid text and whole multi-byte characters pass unchanged.
TEST(WebPagesTest, BrokenTextShowsAsReplacementCharacters) {
  const struct {
    std::string in, shown;
  } cases[] = {
      {"Café 📦.pdf", "Café 📦.pdf"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"nul\0tab\tbell\a"s, "nul\uFFFDtab\tbell\uFFFD"},
      {"\xC0\xAF.txt", "\uFFFD\uFFFD.txt"},    // an overlong "/"
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"cut \xE2\x82", "cut \uFFFD\uFFFD"},    // a sequence the name ends in the middle of
  };
  for (const auto& c : cases) {
    // Matching between > and </h1> ties the text to the heading rather than to the title.
    EXPECT_NE(link_page({c.in, 1, 0, "/d"}).find(">" + c.shown + "</h1>"), std::string::npos) << c.shown;
  }
}

// Sizes use powers of 1000 and a decimal comma. KB shows no decimals, MB one, and GB and above
// two, with trailing zeros dropped. For example, 999600 bytes is 999.6 KB, which rounds up to 1000
// KB and so shows as 1 MB.
TEST(WebPagesTest, LinkPageWritesSizesAsTheApplication) {
  const struct {
    std::uint64_t bytes;
    std::string shown;
  } cases[] = {
      {0, "0 byte"},
      {512, "512 byte"},
      {999, "999 byte"},
      {1000, "1 KB"},
      {12'345, "12 KB"},
      {999'600, "1 MB"},
      {1'234'567, "1,2 MB"},
      {3'000'000, "3 MB"},
      {3'400'000'000, "3,4 GB"},
      {1'234'567'890, "1,23 GB"},
      {5ULL << 40, "5,5 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "18,45 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(link_page({"a.txt", c.bytes, 0, "/d"}).find(">" + c.shown + "<"), std::string::npos) << c.shown;
  }
}

// The expiry is written in UTC with Italian month names and no leading zero on the day. Times
// before the epoch show as the epoch, and the largest time shows as the last minute of 9999.
TEST(WebPagesTest, LinkPageWritesTheExpiryInItalian) {
  const struct {
    std::int64_t at;
    std::string shown;
  } cases[] = {
      {1797183600, "Scade il 13 dicembre 2026, 17:40 UTC"},
      {0, "Scade il 1 gennaio 1970, 00:00 UTC"},
      {1709251199, "Scade il 29 febbraio 2024, 23:59 UTC"},
      {1719792000, "Scade il 1 luglio 2024, 00:00 UTC"},
      {-86400, "Scade il 1 gennaio 1970, 00:00 UTC"},
      {std::numeric_limits<std::int64_t>::max(), "Scade il 31 dicembre 9999, 23:59 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(link_page({"a.txt", 1, c.at, "/d"}).find(c.shown), std::string::npos) << c.shown;
  }
}

// The download href is escaped like text, so its & and quotes appear as entities, and the file
// name fills both the heading and the title.
TEST(WebPagesTest, LinkPageOffersTheDownload) {
  const std::string page = link_page({"Relazione 2026.pdf", 1'234'567, 1797183600, "/l/ab12?download=1&x=\"y\""});
  EXPECT_TRUE(
      std::regex_search(page, std::regex(R"(<a [^>]*href="/l/ab12\?download=1&amp;x=&quot;y&quot;" download>)")));
  EXPECT_NE(page.find("Scarica</a>"), std::string::npos);
  EXPECT_NE(page.find("<h1 id=\"file-name\" class=\"file-title\">Relazione 2026.pdf</h1>"), std::string::npos);
  EXPECT_NE(page.find("<title>Relazione 2026.pdf · Kelvo Drive</title>"), std::string::npos);
  EXPECT_NE(page.find("Kelvo <span class=\"lockup-accent\">Drive</span>"), std::string::npos);
}

TEST(WebPagesTest, NoticesSayWhatHappened) {
  EXPECT_NE(expired_link_page().find("Questo link è scaduto"), std::string::npos);
  EXPECT_NE(expired_link_page().find("crearne uno nuovo"), std::string::npos);
  EXPECT_NE(not_found_page().find("Qui non c'è niente"), std::string::npos);
  const std::string busy = message_page("Troppe richieste", "Riprova tra qualche minuto.");
  EXPECT_NE(busy.find(">Troppe richieste</h1>"), std::string::npos);
  EXPECT_NE(busy.find(">Riprova tra qualche minuto.</p>"), std::string::npos);
}

// Only scenes 0 to 2 exist. Any other number, including negatives and the smallest 64-bit value,
// falls back to scene 0 with its artwork and name.
TEST(WebPagesTest, ScenesOutOfRangeShowTheFirst) {
  const struct {
    std::int64_t scene;
    std::string file, name;
  } cases[] = {
      {0, "scene-0.svg", "Sera sul Ceresio"},
      {1, "scene-1.svg", "Alba in Leventina"},
      {2, "scene-2.svg", "Nebbia sul Piano di Magadino"},
      {3, "scene-0.svg", "Sera sul Ceresio"},
      {255, "scene-0.svg", "Sera sul Ceresio"},
      {-1, "scene-0.svg", "Sera sul Ceresio"},
      {std::numeric_limits<std::int64_t>::min(), "scene-0.svg", "Sera sul Ceresio"},
  };
  for (const auto& c : cases) {
    const std::string page = transfer_page({"Ada", c.scene, 1});
    EXPECT_NE(page.find("src=\"/_/" + c.file + "\""), std::string::npos) << c.scene;
    EXPECT_NE(page.find(c.name), std::string::npos) << c.scene;
  }
}

// data-max-file carries the per-file limit in bytes, and the visible limit uses the same size
// wording.
TEST(WebPagesTest, TransferPageHoldsTheForm) {
  const std::string page = transfer_page({"I file di Ada", 1, 2'000'000'000});
  for (const char* part :
       {"<body class=\"transfer\" data-max-file=\"2000000000\">", ">I file di Ada</h1>", "Inviami dei file",
        "Trascina qui i file", "scegli dal computer",
        "<input id=\"files\" class=\"visually-hidden\" type=\"file\" name=\"files\" multiple>", "id=\"from\"",
        "Il tuo nome", "id=\"note\"", "Messaggio", "id=\"send\"", ">Invia</button>", "id=\"summary\"",
        "Fino a 2 GB per file", "<script src=\"/_/transfer.js\" defer></script>"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // A limit of zero means none, so no limit line appears.
  EXPECT_EQ(transfer_page({"Ada", 0, 0}).find("Fino a"), std::string::npos) << "no limit to announce";
  // A title of only whitespace is replaced by the default heading.
  EXPECT_NE(transfer_page({" ", 0, 0}).find(">Inviami dei file</h1>"), std::string::npos) << "a blank title";
}

TEST(WebPagesTest, PagesAreDocumentsWithoutInlineCode) {
  std::vector<std::string> all = {expired_link_page(), not_found_page()};
  for (const std::string& text : kHostile) {
    for (std::string& page : pages_with(text)) all.push_back(std::move(page));
  }
  // The lookahead lets a script tag with a src attribute through and flags any other.
  const std::regex inline_script(R"(<script(?![^>]*\ssrc=))", std::regex::icase);
  for (const std::string& page : all) {
    EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"it\">\n<head>\n<meta charset=\"utf-8\">"));
    EXPECT_NE(page.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_FALSE(std::regex_search(page, inline_script)) << page;
    EXPECT_EQ(page.find("style="), std::string::npos) << page;
    EXPECT_EQ(page.find("<style"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace kelvo::server::web
