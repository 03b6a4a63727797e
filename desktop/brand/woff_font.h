// WoffFont: a WOFF file (version 1) opened into the OpenType font it wraps, and that font given
// another family name.
//
// Each bundled typeface comes as subsets of one design: the Latin one and the Latin Extended one
// ("ő", "ł", "ț"). Both name the same family and style, so a font database keeps only one of
// them. The extended subset is therefore registered under a family of its own and made the
// substitute of the main family, which Qt consults for the characters the main one lacks.
//
//   std::optional<QByteArray> font = WoffFont::renamed(woffBytes, QStringLiteral("Outfit latin-ext"));
//   if (font) QFontDatabase::addApplicationFontFromData(*font);
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kelvo {

struct WoffFont {
  // sfnt is the OpenType font `woff` wraps, its tables inflated and laid out again, or nothing
  // when `woff` is not a well-formed WOFF 1.0 file.
  static std::optional<QByteArray> sfnt(const QByteArray& woff);
  // withFamily is the OpenType font `sfnt` with a name table naming family `family` (style
  // "Regular"; the weight stays the font's own), or nothing when `sfnt` is not well formed.
  static std::optional<QByteArray> withFamily(const QByteArray& sfnt, const QString& family);
  // renamed is withFamily of sfnt(woff).
  static std::optional<QByteArray> renamed(const QByteArray& woff, const QString& family);
};

}  // namespace kelvo
