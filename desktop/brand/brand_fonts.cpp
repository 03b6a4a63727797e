#include "desktop/brand/brand_fonts.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

#include "desktop/brand/woff_font.h"

namespace kelvo {
namespace {

struct Families {
  QString display;
  QString ui;
};

// registerTypeface adds the bundled files of one typeface, those whose names start with `stem`
// (a path under the fonts' folder), and returns the family name the database gave its Latin
// files (empty when none loaded). The Latin Extended files (WOFF 1.0) name the same family and
// style as the Latin ones, which a font database would keep only one of: they are registered
// renamed, as that family followed by " latin-ext", and made its substitute, so that text in the
// family finds "ő", "ł" and "ț" there before any other font.
QString registerTypeface(const QString& stem) {
  const QDir dir(QStringLiteral(":/kelvo/fonts/") + stem.section(u'/', 0, -2));
  const QString base = stem.section(u'/', -1);
  QString family;
  QStringList extended;
  for (const QString& f : dir.entryList(QDir::Files, QDir::Name)) {
    if (!f.startsWith(base)) continue;
    if (f.contains(QStringLiteral("-latin-ext-"))) {
      extended.append(dir.filePath(f));
      continue;
    }
    const int id = QFontDatabase::addApplicationFont(dir.filePath(f));
    const QStringList names = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    if (family.isEmpty() && !names.isEmpty()) family = names.first();
  }
  if (family.isEmpty()) return family;
  const QString extendedFamily = BrandFonts::extendedFamilyOf(family);
  bool extendedLoaded = false;
  for (const QString& path : extended) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const std::optional<QByteArray> font = WoffFont::renamed(file.readAll(), extendedFamily);
    if (font && QFontDatabase::addApplicationFontFromData(*font) >= 0) extendedLoaded = true;
  }
  if (extendedLoaded) QFont::insertSubstitution(family, extendedFamily);
  return family;
}

const Families& families() {
  static const Families f{
      registerTypeface(QStringLiteral("@fontsource/bricolage-grotesque/files/bricolage-grotesque")),
      registerTypeface(QStringLiteral("@fontsource/outfit/files/outfit")),
  };
  return f;
}

}  // namespace

QString BrandFonts::displayFamily() {
  const QString& f = families().display;
  return f.isEmpty() ? QStringLiteral("sans-serif") : f;
}

QString BrandFonts::uiFamily() {
  const QString& f = families().ui;
  return f.isEmpty() ? QStringLiteral("sans-serif") : f;
}

QString BrandFonts::extendedFamilyOf(const QString& family) { return family + QStringLiteral(" latin-ext"); }

bool BrandFonts::loaded() { return !families().display.isEmpty() && !families().ui.isEmpty(); }

}  // namespace kelvo
