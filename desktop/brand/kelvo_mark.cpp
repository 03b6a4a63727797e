/*
 * Holds the mark's cloud and bolt outlines, parsed from SVG path text into static QPainterPaths,
 * and a QML painted item that fills them. path maps the outlines from markFrame's coordinates into
 * any rectangle. paint calls path with the item's current size on every repaint, and setPart and
 * setColor request that repaint.
 */
#include "desktop/brand/kelvo_mark.h"

#include <QPainter>
#include <QTransform>

#include "desktop/brand/svg_path.h"

namespace kelvo {

const QPainterPath& KelvoMark::cloud() {
  // A function-local static, parsed on the first call; the returned reference stays valid for the
  // life of the program.
  static const QPainterPath path = parseSVGPath(
      u"M262.31,211.86h27.74c14.08,0,26.17-10.66,27.23-24.7,1.18-15.69-11.25-28.83-26.7-28.83-2.24,0-4.68.48-7.2"
      u"7,1-1.2.24-2.47.17-3.59-.34-2.16-.98-3.38-3.05-3.38-5.21,0-.37.04-.75.11-1.12.46-2.29.46-5.46.46-7.99,0-"
      u"37.06-30.16-67.2-67.23-67.2-24.49,0-47.25,13.71-59.39,35.78-1.3,2.36-4.16,3.6-7,2.61-.68-.24-1.27-.66-1."
      u"82-1.13-3.44-2.98-7.57-4.62-12-4.78-10.06-.35-18.73,7.56-19.46,17.6-.18,2.55.22,5.02,1.2,7.38.64,1.56.62"
      u",3.16-.06,4.53-.83,1.65-2.51,2.87-4.51,3.06-15.31,1.45-27.11,15.41-25.33,31.14,1.6,14.12,14.09,24.51,28."
      u"3,24.51h35.32c3.1,0,5.62,2.52,5.62,5.62s-2.52,5.62-5.62,5.62h-35.9c-19.34,0-36.42-14.58-38.29-33.84-1.99"
      u"-20.47,11.9-38.35,31.03-42.53-.24-2.02-.28-4.07-.13-6.13,1.16-15.9,14.86-28.4,30.79-28.06,5.55.12,10.83,"
      u"1.75,15.42,4.74,14.53-23.24,39.53-37.43,66.24-37.43,43.26,0,78.46,35.18,78.46,78.43,0,1.14,0,2.42-.05,3."
      u"75,1.31-.14,2.65-.23,3.99-.23,21.98,0,39.64,18.7,37.9,41.02-1.5,19.93-18.64,35.19-38.63,35.19h-27.16c-3."
      u"1,0-5.62-2.52-5.62-5.62s2.52-5.62,5.62-5.62Z");
  return path;
}

const QPainterPath& KelvoMark::bolt() {
  static const QPainterPath path = parseSVGPath(
      u"M184.57,352.52c-.54,0-1.08-.08-1.62-.24-2.75-.82-4.47-3.55-4-6.39l14.86-90.2h-33.17c-1.92,0-3.72-.97-4.7"
      u"7-2.58-1.05-1.61-1.22-3.64-.45-5.4l56.41-128.71c1.16-2.64,4.1-4,6.85-3.17,2.76.83,4.46,3.58,3.98,6.42l-1"
      u"5.39,90.16h33.7c1.92,0,3.72.97,4.77,2.58,1.05,1.61,1.22,3.64.45,5.4l-56.41,128.71c-.93,2.12-3.01,3.41-5."
      u"22,3.41Z");
  return path;
}

KelvoMarkShape::KelvoMarkShape(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

QPainterPath KelvoMarkShape::path(Part part, const QRectF& rect) {
  const QRectF frame = KelvoMark::markFrame();
  // The smaller ratio lets the whole frame fit. For a 72×72 rect against the 288×300 frame, s =
  // min(0.25, 0.24) = 0.24.
  const qreal s = std::min(rect.width() / frame.width(), rect.height() / frame.height());
  QTransform t;
  // Points are scaled first, then shifted, so the frame's centre (190, 206) lands on the rect's
  // centre. With s = 0.24 and a centre of (36, 36), the offset is (-9.6, -13.44).
  t.translate(rect.center().x() - frame.center().x() * s, rect.center().y() - frame.center().y() * s);
  t.scale(s, s);
  QPainterPath out;
  // Non-zero winding decides which enclosed areas are filled across both added outlines, instead
  // of the default odd-even rule.
  out.setFillRule(Qt::WindingFill);
  if (part == Cloud || part == Both) out.addPath(t.map(KelvoMark::cloud()));
  if (part == Bolt || part == Both) out.addPath(t.map(KelvoMark::bolt()));
  return out;
}

void KelvoMarkShape::setPart(Part part) {
  part_ = part;
  // Each setter emits its notify signal; update() then schedules paint.
  emit partChanged();
  update();
}

void KelvoMarkShape::setColor(const QColor& color) {
  color_ = color;
  emit colorChanged();
  update();
}

void KelvoMarkShape::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  // The path is rebuilt on every paint from the current width and height, so a resized item fits
  // the mark again.
  painter->fillPath(path(part_, QRectF(0, 0, width(), height())), color_);
}

}  // namespace kelvo
