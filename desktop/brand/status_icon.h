// KelvoStatusIcon: the tray icon, the mark's cloud outline and bolt drawn in black on
// transparency and marked as a mask, so that the desktop may tint it like its other tray icons.
//
//   QSystemTrayIcon tray(KelvoStatusIcon::image());
#pragma once

#include <QIcon>
#include <QImage>
#include <QRectF>

class QPainter;

namespace kelvo {

struct KelvoStatusIcon {
  // SIZE is the icon's size in device-independent pixels.
  static constexpr int SIZE = 18;

  // image is the icon (built once, on first use) with pixmaps at 1x, 2x and 3x.
  static const QIcon& image();
  // render draws the mark in black into `target` of a painter; false without a painter.
  static bool draw(QPainter* painter, const QRectF& target);
  // pixmapImage is one rendering of `pixels` × `pixels`.
  static QImage render(int pixels);
};

}  // namespace kelvo
