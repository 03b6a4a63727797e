/*
 * Tests decodeUtf8Strict, which returns text only when the whole input is valid UTF-8 and nullopt
 * otherwise. It also tests the canonical-name helpers sameText, canonicalText, findSameKey and
 * mergeSameKeys, which treat canonically equivalent spellings as one name but keep compatibility
 * forms and case apart.
 */
#include "desktop/kit/utf8.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(DecodeUtf8Strict, AcceptsExactlyValidUtf8) {
  struct Case {
    const char* name;
    QByteArray bytes;
    std::optional<QString> text;
  };
  // Empty input gives an empty string, not nullopt. A byte-order mark and a NUL are kept as text,
  // and each malformed case rejects the whole input.
  const Case cases[] = {
      {"empty", "", QString()},
      {"ASCII", "token-123", QStringLiteral("token-123")},
      {"two, three and four bytes", "\xc3\xa9\xe2\x9c\x93\xf0\x9f\x94\x97", QStringLiteral("é✓🔗")},
      {"byte-order mark kept", "\xef\xbb\xbfx", QStringLiteral("\ufeffx")},
      {"NUL kept", QByteArray("a\0b", 3), QString::fromUtf8("a\0b", 3)},
      {"lone continuation byte", "a\x80", std::nullopt},
      {"invalid byte", "\xff", std::nullopt},
      {"truncated sequence", "\xe2\x9c", std::nullopt},
      {"overlong slash", "\xc0\xaf", std::nullopt},
      {"encoded surrogate", "\xed\xa0\x80", std::nullopt},
      {"past U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The std::optional comparison also tells an empty string apart from nullopt.
    EXPECT_EQ(decodeUtf8Strict(c.bytes), c.text);
  }
}

// Names are compared canonically: the composed and decomposed spellings are one name, in
// comparisons and as map keys; compatibility forms and case stay apart.
TEST(CanonicalText, OneNameHoweverSpelt) {
  // The same word spelt with a composed accented letter.
  const QString nfc = QString::fromUtf8("caf\xc3\xa9");
  // The same word spelt as a base letter plus a combining accent.
  const QString nfd = QString::fromUtf8("cafe\xcc\x81");
  struct Case {
    const char* name;
    QString a, b;
    bool same;
  };
  const Case cases[] = {
      {"identical", QStringLiteral("docs"), QStringLiteral("docs"), true},
      {"composed and decomposed", nfc, nfd, true},
      {"Angstrom sign", QString::fromUtf8("\xe2\x84\xab"), QString::fromUtf8("\xc3\x85"), true},
      {"marks in canonical order", QString::fromUtf8("e\xcc\x82\xcc\xa3"), QString::fromUtf8("\xe1\xbb\x87"), true},
      {"ligature", QString::fromUtf8("\xef\xac\x81"), QStringLiteral("fi"), false},
      {"case", QStringLiteral("Docs"), QStringLiteral("docs"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameText(c.a, c.b), c.same);
    // canonicalText must agree with sameText in every case, so it can serve as a map key.
    EXPECT_EQ(canonicalText(c.a) == canonicalText(c.b), c.same);
  }
  // The canonical form is the composed spelling.
  EXPECT_EQ(canonicalText(nfd), nfc);

  const QMap<QString, int> map{{nfd, 1}, {QStringLiteral("docs"), 2}};
  EXPECT_EQ(*findSameKey(map, nfc), 1);
  EXPECT_EQ(*findSameKey(map, QStringLiteral("docs")), 2);
  // Lookup ignores spelling differences but not letter case.
  EXPECT_EQ(findSameKey(map, QStringLiteral("Docs")), map.cend());

  const QList<std::pair<QString, int>> listed{{nfc, 1}, {QStringLiteral("x"), 2}, {nfd, 3}};
  // nfc and nfd merge into one key, and the later pair wins both its spelling and its value, so
  // the result holds nfd mapped to 3.
  EXPECT_EQ(mergeSameKeys(listed), (QMap<QString, int>{{QStringLiteral("x"), 2}, {nfd, 3}}));
}

}  // namespace
}  // namespace kelvo
