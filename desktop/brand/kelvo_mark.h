// KelvoMark and KelvoMarkShape: the product's mark, a cloud outline with a lightning bolt.
//
// KelvoMark holds the two outlines (parsed once, on first use, from their SVG path text) and the
// frame they are drawn in. KelvoMarkShape draws the cloud, the bolt or both, scaled uniformly to
// fit its size and centred, filled with one colour (non-zero winding).
//
//   QPainterPath p = KelvoMarkShape::path(KelvoMarkShape::Both, QRectF(0, 0, 72, 72));
// In QML:
//   KelvoMarkShape { part: KelvoMarkShape.Both; color: Kelvo.blue; width: 72; height: 72 }
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QRectF>

namespace kelvo {

struct KelvoMark {
  // markFrame is the mark's bounding frame in the paths' coordinates (y grows downwards).
  static QRectF markFrame() { return QRectF(46, 56, 288, 300); }
  // cloud is the closed outline of the cloud.
  static const QPainterPath& cloud();
  // bolt is the closed lightning bolt.
  static const QPainterPath& bolt();
};

class KelvoMarkShape : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(Part part READ part WRITE setPart NOTIFY partChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  enum Part { Cloud, Bolt, Both };
  Q_ENUM(Part)

  explicit KelvoMarkShape(QQuickItem* parent = nullptr);

  // path is the chosen parts scaled by s = min(w / frame w, h / frame h) and centred in `rect`.
  static QPainterPath path(Part part, const QRectF& rect);

  Part part() const { return part_; }
  void setPart(Part part);
  QColor color() const { return color_; }
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void partChanged();
  void colorChanged();

 private:
  Part part_ = Both;
  QColor color_ = Qt::black;
};

}  // namespace kelvo
