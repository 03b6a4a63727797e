#include "desktop/brand/status_icon.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPalette>
#include <QPixmap>
#include <QTransform>

#include <algorithm>

#include "desktop/brand/kelvo_mark.h"

namespace kelvo {
namespace {

// widened is `path` grown by half of `width` on every side, with round corners.
QPainterPath widened(const QPainterPath& path, qreal width) {
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setJoinStyle(Qt::RoundJoin);
  stroker.setCapStyle(Qt::RoundCap);
  return stroker.createStroke(path).united(path);
}

QIcon iconInInk(const QColor& ink) {
  QIcon icon;
  for (int scale : {1, 2, 3})
    icon.addPixmap(QPixmap::fromImage(KelvoStatusIcon::render(KelvoStatusIcon::SIZE * scale, ink)));
  return icon;
}

}  // namespace

QPainterPath KelvoStatusIcon::shape(const QRectF& r) {
  const QRectF frame = KelvoMark::markFrame();
  const qreal s = std::min(r.height() / frame.height(), r.width() / frame.width()) * 0.98;
  // Qt's y axis already grows downwards, as the paths' does: no flip is needed.
  QTransform t;
  t.translate(r.center().x() - frame.center().x() * s, r.center().y() - frame.center().y() * s);
  t.scale(s, s);
  QPainterPath bolt = t.map(KelvoMark::bolt());
  bolt.setFillRule(Qt::WindingFill);
  // The cloud's own outline is thinner than a pixel at tray size: widened to about 1/20 of the
  // height it reads as a line next to the bolt without swallowing it. Where the bolt crosses the
  // cloud's lower edge the two would touch; a gap of about 1/14 of the height around the bolt
  // keeps them apart.
  const QPainterPath cloud = widened(t.map(KelvoMark::cloud()), r.height() / 20.0);
  const QPainterPath gap = widened(bolt, 2 * r.height() / 14.0);
  QPainterPath out = cloud.subtracted(gap).united(bolt);
  out.setFillRule(Qt::WindingFill);
  return out;
}

bool KelvoStatusIcon::draw(QPainter* painter, const QRectF& r, const QColor& ink) {
  if (painter == nullptr || !painter->isActive()) return false;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(shape(r), ink);
  painter->restore();
  return true;
}

QImage KelvoStatusIcon::render(int pixels, const QColor& ink) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  draw(&painter, QRectF(0, 0, pixels, pixels), ink);
  return image;
}

const QIcon& KelvoStatusIcon::image() {
  static const QIcon icon = [] {
    QIcon i = iconInInk(Qt::black);
    i.setIsMask(true);
    return i;
  }();
  return icon;
}

QColor KelvoStatusIcon::inkFor(Panel panel) {
  // The shades GNOME and KDE give their own symbolic tray icons on either kind of panel.
  return panel == Panel::Dark ? QColor(0xf6, 0xf5, 0xf4) : QColor(0x2e, 0x34, 0x36);
}

QIcon KelvoStatusIcon::variant(Panel panel) { return iconInInk(inkFor(panel)); }

KelvoStatusIcon::Panel KelvoStatusIcon::guessPanel(const QString& desktops, const QColor& window) {
  // GNOME's top bar is dark in the light style too, and so are the panels these desktops ship;
  // GNOME Classic's is light and follows the theme like the rest.
  static const QStringList alwaysDark = {QStringLiteral("gnome"), QStringLiteral("unity"), QStringLiteral("budgie"),
                                         QStringLiteral("pantheon"), QStringLiteral("x-cinnamon")};
  const QStringList names = desktops.toLower().split(u':', Qt::SkipEmptyParts);
  const bool classic = names.contains(QStringLiteral("gnome-classic"));
  for (const QString& name : names) {
    if (!classic && alwaysDark.contains(name)) return Panel::Dark;
  }
  return window.lightnessF() < 0.5 ? Panel::Dark : Panel::Light;
}

KelvoStatusIcon::Panel KelvoStatusIcon::currentPanel() {
  return guessPanel(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), QGuiApplication::palette().color(QPalette::Window));
}

QString KelvoStatusIcon::installedSymbolic() {
  const QString file = QStringLiteral("hicolor/symbolic/apps/") + QLatin1String(SYMBOLIC_NAME) + QStringLiteral(".svg");
  for (const QString& root : QIcon::themeSearchPaths()) {
    const QFileInfo info(QDir(root).filePath(file));
    if (info.isFile()) return info.absoluteFilePath();
  }
  return QString();
}

QIcon KelvoStatusIcon::trayIcon() {
  // Qt's theme lookup falls back to shorter names ("ch.kelvo.drive", the coloured application
  // icon) when a name is missing, so the file itself is looked for first.
  if (!installedSymbolic().isEmpty()) {
    const QIcon themed = QIcon::fromTheme(QLatin1String(SYMBOLIC_NAME));
    if (!themed.isNull()) return themed;
  }
  return variant(currentPanel());
}

}  // namespace kelvo
