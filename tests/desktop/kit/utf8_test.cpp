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
    EXPECT_EQ(decodeUtf8Strict(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace kelvo
