/*
 * Checks received_name, which reduces a file name sent by a visitor to a single path segment, and
 * numbered, which names later copies of the same file. Directory parts, control characters, broken
 * UTF-8 and surrounding spaces and dots are dropped, and a name left empty becomes "file".
 */
#include "server/web/received_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::server::web {
namespace {

TEST(ReceivedNameTest, AVisitorsFileNameBecomesOneSafeSegment) {
  struct Case {
    std::string sent, kept;
  };
  const Case cases[] = {
      {"preventivo.pdf", "preventivo.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\mario\\foto.jpg", "foto.jpg"},
      {"a\r\nb\x01\x7f.txt", "ab.txt"},
      {"  .bashrc  ", "bashrc"},
      {"..", "file"},
      {"", "file"},
      {"/", "file"},
      {"caff\xc3\xa8.txt", "caff\xc3\xa8.txt"},
      {"bad\xff\xc3utf8.txt", "badutf8.txt"},
      {"c1\xc2\x85"
       "control.txt",
       "c1control.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(received_name(c.sent), c.kept) << c.sent;
}

TEST(ReceivedNameTest, LongNamesKeepTheirExtensionAndWholeCharacters) {
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "\xc3\xa8";  // 300 bytes of "è"
  // The name is 304 bytes; whatever is removed to fit MAX_RECEIVED_NAME_BYTES must come from the
  // stem, because ".pdf" has to survive.
  const std::string kept = received_name(long_name + ".pdf");
  EXPECT_LE(kept.size(), MAX_RECEIVED_NAME_BYTES);
  EXPECT_TRUE(kept.ends_with(".pdf"));
  // The stem's bytes come in pairs and ".pdf" adds four, so an odd total would mean half a
  // character was kept.
  EXPECT_EQ(kept.size() % 2, 0u) << "no character cut in half";
}

TEST(ReceivedNameTest, NumberingGoesBeforeTheExtension) {
  // Copy 1 keeps the plain name; from 2 on, the number goes before the first dot, so a double
  // extension stays whole.
  EXPECT_EQ(numbered("foto.tar.gz", 1), "foto.tar.gz");
  EXPECT_EQ(numbered("foto.tar.gz", 2), "foto (2).tar.gz");
  EXPECT_EQ(numbered("LEGGIMI", 3), "LEGGIMI (3)");
  // A leading dot does not start an extension, so the number goes at the end.
  EXPECT_EQ(numbered(".profile", 2), ".profile (2)");
}

}  // namespace
}  // namespace kelvo::server::web
