// Icons: the symbols the views name ("folder.fill", "arrow.up.circle.fill", ...) and the bundled
// SVG icon drawn for each, in one table; and the image provider that draws a symbol in a colour.
//
// Views name symbols, never files. In QML, through SymbolIcon.qml:
//   SymbolIcon { symbol: "folder.fill"; color: Kelvo.blue; size: 17 }
// which asks the provider for "image://kelvo-icon/folder.fill/2e5ef0".
//
//   QString file = Icons::fileFor(QStringLiteral("cloud.fill"));  // ":/kelvo/icons/fill/cloud-fill.svg"
#pragma once

#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

namespace kelvo {

struct Icons {
  // PROVIDER is the name the image provider is installed under.
  static constexpr const char* PROVIDER = "kelvo-icon";

  // fileFor is the resource path of `symbol`'s icon, or an empty string for an unknown symbol.
  static QString fileFor(const QString& symbol);
  // symbols lists every symbol of the table.
  static QStringList symbols();
  // render draws `symbol` filling `pixels` × `pixels` in `color`; a null image for an unknown
  // symbol or a missing file.
  static QImage render(const QString& symbol, const QColor& color, int pixels);
};

// IconProvider serves "<symbol>/<rrggbb>" ids (the colour without "#", default black).
class IconProvider : public QQuickImageProvider {
 public:
  IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace kelvo
