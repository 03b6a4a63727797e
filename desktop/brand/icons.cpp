/*
 * Maps the symbol names the views use to bundled SVG resource paths through one static table, and
 * draws a symbol as a square image in a single colour. fileFor looks a symbol up, render loads
 * that file with QSvgRenderer and recolours it, and IconProvider splits "<symbol>/<rrggbb>" ids
 * into render's arguments. An unknown symbol gives an empty path, a null image from render, and a
 * transparent square from the provider.
 */
#include "desktop/brand/icons.h"

#include <QColor>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace kelvo {
namespace {

// symbolTable maps each symbol to its icon, "<weight>/<file name without .svg>" of the bundled
// set. The build bundles exactly the files named here.
const QHash<QString, QString>& symbolTable() {
  // Built once, on the first call, and shared by fileFor and symbols.
  static const QHash<QString, QString> table{
      // files and folders
      {QStringLiteral("folder"), QStringLiteral("regular/folder")},
      {QStringLiteral("folder.fill"), QStringLiteral("fill/folder-fill")},
      {QStringLiteral("folder.badge.plus"), QStringLiteral("regular/folder-plus")},
      {QStringLiteral("photo"), QStringLiteral("regular/image")},
      {QStringLiteral("film"), QStringLiteral("regular/film-strip")},
      {QStringLiteral("waveform"), QStringLiteral("regular/waveform")},
      {QStringLiteral("doc.zipper"), QStringLiteral("regular/file-zip")},
      {QStringLiteral("doc.richtext"), QStringLiteral("regular/file-pdf")},
      {QStringLiteral("doc.text"), QStringLiteral("regular/file-text")},
      {QStringLiteral("doc"), QStringLiteral("regular/file")},
      // state
      {QStringLiteral("arrow.up.circle.fill"), QStringLiteral("fill/arrow-circle-up-fill")},
      {QStringLiteral("arrow.down.circle.fill"), QStringLiteral("fill/arrow-circle-down-fill")},
      {QStringLiteral("checkmark.circle.fill"), QStringLiteral("fill/check-circle-fill")},
      {QStringLiteral("cloud.fill"), QStringLiteral("fill/cloud-fill")},
      // navigation and commands
      {QStringLiteral("chevron.right"), QStringLiteral("regular/caret-right")},
      {QStringLiteral("magnifyingglass"), QStringLiteral("regular/magnifying-glass")},
      {QStringLiteral("plus"), QStringLiteral("regular/plus")},
      {QStringLiteral("ellipsis.circle"), QStringLiteral("regular/dots-three-circle")},
      {QStringLiteral("power"), QStringLiteral("regular/power")},
      {QStringLiteral("gearshape"), QStringLiteral("regular/gear")},
      // sidebar
      {QStringLiteral("person.2"), QStringLiteral("regular/users")},
      {QStringLiteral("link"), QStringLiteral("regular/link")},
      {QStringLiteral("clock"), QStringLiteral("regular/clock")},
      {QStringLiteral("trash"), QStringLiteral("regular/trash")},
      {QStringLiteral("person.2.badge.gearshape"), QStringLiteral("regular/user-gear")},
      // links, users
      {QStringLiteral("link.circle.fill"), QStringLiteral("fill/link-simple-fill")},
      {QStringLiteral("link.badge.plus"), QStringLiteral("regular/link-simple")},
      {QStringLiteral("person.badge.plus"), QStringLiteral("regular/user-plus")},
      {QStringLiteral("person.badge.shield.checkmark"), QStringLiteral("regular/user-check")},
      {QStringLiteral("person.crop.circle"), QStringLiteral("regular/user-circle")},
  };
  return table;
}

}  // namespace

QString Icons::fileFor(const QString& symbol) {
  const auto it = symbolTable().constFind(symbol);
  // For example, "folder" becomes ":/kelvo/icons/regular/folder.svg".
  return it == symbolTable().cend() ? QString() : QStringLiteral(":/kelvo/icons/") + *it + QStringLiteral(".svg");
}

// The keys come in the hash's order, not in the order the table lists them.
QStringList Icons::symbols() { return symbolTable().keys(); }

QImage Icons::render(const QString& symbol, const QColor& color, int pixels) {
  const QString file = fileFor(symbol);
  // An unknown symbol or a size of zero or less returns before any file is read.
  if (file.isEmpty() || pixels <= 0) return {};
  QSvgRenderer svg(file);
  // isValid is false when the resource is missing or cannot be parsed.
  if (!svg.isValid()) return {};
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // The transparent start leaves pixels outside the drawing at alpha 0, and the SourceIn fill
  // below keeps them that way.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The SVG is scaled to the whole square.
  svg.render(&painter, QRectF(0, 0, pixels, pixels));
  // The icons are drawn in one colour: keep their shape, paint it in `color`.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // Each pixel keeps its alpha and takes `color`, so antialiased edges stay partly transparent.
  painter.fillRect(image.rect(), color);
  return image;
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QString symbol = id.section(u'/', 0, 0);
  // For "folder.fill/2e5ef0", symbol is "folder.fill" and hex is "2e5ef0"; an id without "/"
  // leaves hex empty, which means black.
  const QString hex = id.section(u'/', 1, 1);
  const QColor color = hex.isEmpty() ? QColor(Qt::black) : QColor(u'#' + hex);
  // A requested 17×20 gives a 20-pixel square; with no valid requested size the icon is 32 pixels.
  const int pixels = requestedSize.isValid() ? std::max(requestedSize.width(), requestedSize.height()) : 32;
  // A hex that names no colour, such as "zz", also falls back to black here.
  QImage image = Icons::render(symbol, color.isValid() ? color : QColor(Qt::black), pixels);
  // The QML item still gets an image of the expected size, only blank.
  if (image.isNull()) {
    image = QImage(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
  }
  if (size) *size = image.size();
  return image;
}

}  // namespace kelvo
