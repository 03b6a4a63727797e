// BrandFonts: the two bundled typefaces, Bricolage Grotesque for titles and the wordmark and
// Outfit for every other text.
//
// The font files are resources of the application (":/kelvo/fonts"); they are registered with
// Qt's font database the first time a family is asked for. Every weight of a typeface comes back
// under one family name (the database's own, which may read "Outfit Thin"): pick the weight with
// QFont::setWeight. Each typeface covers Latin and Latin Extended ("ő", "ł", "ț"): the extended
// subset is registered as a family of its own, extendedFamilyOf(family), which the family's text
// falls back to first. Without the files the families fall back to the system's font.
//
//   QFont title(BrandFonts::displayFamily()); title.setWeight(QFont::Bold);
#pragma once

#include <QString>

namespace kelvo {

struct BrandFonts {
  // displayFamily is the family name of Bricolage Grotesque as registered.
  static QString displayFamily();
  // uiFamily is the family name of Outfit as registered.
  static QString uiFamily();
  // extendedFamilyOf is the family name the Latin Extended subset of `family` is registered as.
  static QString extendedFamilyOf(const QString& family);
  // loaded is true when both typefaces were registered.
  static bool loaded();
};

}  // namespace kelvo
