/*
 * Checks that name_beside puts the parenthesised remark before the last dot of the final path
 * segment. It appends the remark when the only dot is a leading one or there is none, and it
 * ignores dots in directory names.
 */
#include "core/content/name_beside.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(NameBesideTest, TheRemarkGoesBeforeTheLastExtensionOfTheLastSegment) {
  const struct {
    const char* path;
    const char* beside;
  } cases[] = {
      {"ada/report.pdf", "ada/report (ripristinato).pdf"},
      {"ada/archive.tar.gz", "ada/archive.tar (ripristinato).gz"},
      {"ada/photo.2024.jpg", "ada/photo.2024 (ripristinato).jpg"},
      {"ada/Makefile", "ada/Makefile (ripristinato)"},
      {"ada/.bashrc", "ada/.bashrc (ripristinato)"},
      {"ada/a.b/notes", "ada/a.b/notes (ripristinato)"},
      {"notes.txt", "notes (ripristinato).txt"},
      {"ada/trailing.", "ada/trailing (ripristinato)."},
  };
  for (const auto& c : cases) EXPECT_EQ(name_beside(c.path, "ripristinato"), c.beside) << c.path;
}

}  // namespace
}  // namespace kelvo
