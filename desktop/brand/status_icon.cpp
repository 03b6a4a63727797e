#include "desktop/brand/status_icon.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <QPixmap>

#include "desktop/brand/kelvo_mark.h"

namespace kelvo {

bool KelvoStatusIcon::draw(QPainter* painter, const QRectF& r) {
  if (painter == nullptr || !painter->isActive()) return false;
  const QRectF frame = KelvoMark::markFrame();
  const qreal s = std::min(r.height() / frame.height(), r.width() / frame.width()) * 0.98;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // Qt's y axis already grows downwards, as the paths' does: no flip is needed.
  painter->translate(r.center().x() - frame.center().x() * s, r.center().y() - frame.center().y() * s);
  painter->scale(s, s);
  // At tray size the cloud's outline is thin: a stroke of about 1/12 of the icon's height (in
  // output pixels) over its outline keeps it readable next to the bolt.
  QPen pen(Qt::black, r.height() / 12.0 / s);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  painter->strokePath(KelvoMark::cloud(), pen);
  painter->fillPath(KelvoMark::cloud(), Qt::black);
  QPainterPath bolt = KelvoMark::bolt();
  bolt.setFillRule(Qt::WindingFill);
  painter->fillPath(bolt, Qt::black);
  painter->restore();
  return true;
}

QImage KelvoStatusIcon::render(int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  draw(&painter, QRectF(0, 0, pixels, pixels));
  return image;
}

const QIcon& KelvoStatusIcon::image() {
  static const QIcon icon = [] {
    QIcon i;
    for (int scale : {1, 2, 3}) i.addPixmap(QPixmap::fromImage(render(SIZE * scale)));
    i.setIsMask(true);
    return i;
  }();
  return icon;
}

}  // namespace kelvo
