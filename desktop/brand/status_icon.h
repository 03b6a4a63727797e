// KelvoStatusIcon: the tray icon, the mark's cloud outline and bolt in one colour.
//
// Linux trays ignore Qt's mask flag: an icon drawn in black vanishes on a dark panel. The tray
// therefore asks the icon theme for the installed symbolic icon `ch.kelvo.drive-symbolic`, which
// the desktop recolours like its own tray icons. Where it is not installed, the icon is drawn
// here in a light or a dark ink, chosen from a guess of the panel's shade.
//
//   QSystemTrayIcon tray(KelvoStatusIcon::trayIcon());
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QString>

class QPainter;

namespace kelvo {

struct KelvoStatusIcon {
  // SIZE is the icon's size in device-independent pixels.
  static constexpr int SIZE = 18;
  // SYMBOLIC_NAME is the icon theme's name of the installed symbolic icon.
  static constexpr const char* SYMBOLIC_NAME = "ch.kelvo.drive-symbolic";

  // Panel is the shade of the panel the icon sits on.
  enum class Panel { Light, Dark };

  // shape is the icon's outline for the square `r`: the cloud's outline, widened to about 1/20
  // of the height, with a gap cut around the bolt so that the bolt stands apart at 18 px, and
  // the bolt.
  static QPainterPath shape(const QRectF& r);
  // draw fills the shape with `ink` into `r` of a painter; false without an active painter.
  static bool draw(QPainter* painter, const QRectF& r, const QColor& ink = Qt::black);
  // render is one rendering of `pixels` × `pixels` on transparency.
  static QImage render(int pixels, const QColor& ink = Qt::black);

  // image is the icon in black (built once, on first use) with pixmaps at 1x, 2x and 3x, marked
  // as a mask for the desktops that honour the flag.
  static const QIcon& image();
  // inkFor is the colour drawn on a panel of shade `panel`: light on dark, dark on light.
  static QColor inkFor(Panel panel);
  // variant is the icon drawn in inkFor(panel) at 1x, 2x and 3x.
  static QIcon variant(Panel panel);

  // guessPanel guesses the panel's shade from the desktop's names (XDG_CURRENT_DESKTOP, a
  // colon-separated list) and the window colour of the application's palette: the desktops
  // whose top bar or panel is dark whatever the theme count as dark; elsewhere the panel is
  // taken to follow the theme, dark when the window colour is.
  static Panel guessPanel(const QString& desktops, const QColor& window);
  // currentPanel is guessPanel for this session.
  static Panel currentPanel();

  // installedSymbolic is the file of the symbolic icon in the hicolor theme of the icon theme
  // search paths, or empty when it is not installed.
  static QString installedSymbolic();
  // trayIcon is the symbolic icon from the icon theme when it is installed, otherwise
  // variant(currentPanel()).
  static QIcon trayIcon();
};

}  // namespace kelvo
