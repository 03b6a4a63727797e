#include "desktop/brand/brand_fonts.h"

#include <QDir>
#include <QFontDatabase>
#include <QStringList>

namespace kelvo {
namespace {

struct Families {
  QString display;
  QString ui;
};

// registerFiles adds every bundled file whose name starts with `stem` and returns the family
// name the database gave the first of them (empty when none loaded).
QString registerFiles(const QString& stem) {
  QString family;
  const QDir dir(QStringLiteral(":/kelvo/fonts"));
  const QStringList files = QDir(dir.filePath(stem.section(u'/', 0, -2))).entryList(QDir::Files);
  const QString base = stem.section(u'/', -1);
  for (const QString& f : files) {
    if (!f.startsWith(base)) continue;
    const int id = QFontDatabase::addApplicationFont(dir.filePath(stem.section(u'/', 0, -2) + u'/' + f));
    const QStringList names = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    if (family.isEmpty() && !names.isEmpty()) family = names.first();
  }
  return family;
}

const Families& families() {
  static const Families f{
      registerFiles(QStringLiteral("@fontsource/bricolage-grotesque/files/bricolage-grotesque")),
      registerFiles(QStringLiteral("@fontsource/outfit/files/outfit")),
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

bool BrandFonts::loaded() { return !families().display.isEmpty() && !families().ui.isEmpty(); }

}  // namespace kelvo
