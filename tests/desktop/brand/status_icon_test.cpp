// The tray icon: the bolt stands apart from the cloud at tray size, the installed symbolic file
// draws the same shape in one colour, the icon theme is used when it has the file, and the drawn
// variant follows the panel. Pictures show the icon on a light and on a dark panel.
#include "desktop/brand/status_icon.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>
#include <QTransform>

#include <cstdio>
#include <vector>

#include "desktop/brand/kelvo_mark.h"

namespace kelvo {
namespace {

const QString symbolicFile = QStringLiteral(KELVO_SYMBOLIC_ICON);

// inkAt is true where a pixel is more than half covered.
bool inkAt(const QImage& image, int x, int y) { return image.pixelColor(x, y).alpha() > 128; }

// componentOf labels the inked pixels connected (in 8 directions) to (x, y).
std::vector<bool> componentOf(const QImage& image, QPoint start) {
  const int w = image.width();
  std::vector<bool> seen(size_t(w * image.height()), false);
  std::vector<QPoint> todo{start};
  while (!todo.empty()) {
    const QPoint p = todo.back();
    todo.pop_back();
    if (p.x() < 0 || p.y() < 0 || p.x() >= w || p.y() >= image.height()) continue;
    if (seen[size_t(p.y() * w + p.x())] || !inkAt(image, p.x(), p.y())) continue;
    seen[size_t(p.y() * w + p.x())] = true;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) todo.push_back(p + QPoint(dx, dy));
    }
  }
  return seen;
}

// boltPixel is the most inked pixel of a `pixels`-wide rendering whose centre lies in the bolt.
QPoint boltPixel(const QImage& image) {
  const int pixels = image.width();
  const QRectF frame = KelvoMark::markFrame();
  const qreal s = pixels / frame.height() * 0.98;
  QTransform t;
  t.translate(pixels / 2.0 - frame.center().x() * s, pixels / 2.0 - frame.center().y() * s);
  t.scale(s, s);
  const QPainterPath bolt = t.map(KelvoMark::bolt());
  QPoint best;
  int alpha = -1;
  for (int y = 0; y < pixels; ++y) {
    for (int x = 0; x < pixels; ++x) {
      if (!bolt.contains(QPointF(x + 0.5, y + 0.5)) || image.pixelColor(x, y).alpha() <= alpha) continue;
      alpha = image.pixelColor(x, y).alpha();
      best = QPoint(x, y);
    }
  }
  return best;
}

QImage renderSvg(const QString& file, int pixels) {
  QSvgRenderer svg(file);
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  svg.render(&painter, QRectF(0, 0, pixels, pixels));
  return image;
}

// recoloured is `image` with its ink in `colour`, as a desktop does with a symbolic icon.
QImage recoloured(QImage image, const QColor& colour) {
  QPainter painter(&image);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), colour);
  return image;
}

// writeTheme makes a hicolor theme under `root` that holds `files` (paths inside the theme) as
// copies of the symbolic icon.
void writeTheme(const QString& root, const QStringList& files) {
  QDir(root).mkpath(QStringLiteral("hicolor"));
  QFile index(root + QStringLiteral("/hicolor/index.theme"));
  QVERIFY(index.open(QIODevice::WriteOnly));
  index.write(
      "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps,symbolic/apps\n\n"
      "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n\n"
      "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  index.close();
  for (const QString& file : files) {
    const QString target = root + QStringLiteral("/hicolor/") + file;
    QDir().mkpath(QFileInfo(target).absolutePath());
    QVERIFY(QFile::copy(symbolicFile, target));
  }
}

}  // namespace

class StatusIconTest : public QObject {
  Q_OBJECT

 private slots:
  // At tray sizes the bolt is its own shape: no inked path joins it to the cloud's outline.
  void boltStandsApart_data() {
    QTest::addColumn<int>("pixels");
    QTest::addRow("18 px") << 18;
    QTest::addRow("24 px") << 24;
    QTest::addRow("36 px") << 36;
  }

  void boltStandsApart() {
    QFETCH(int, pixels);
    const QImage image = KelvoStatusIcon::render(pixels);
    const QPoint bolt = boltPixel(image);
    QVERIFY2(inkAt(image, bolt.x(), bolt.y()), "the bolt is drawn");
    QPoint top(-1, -1);  // the topmost inked pixel lies on the cloud's outline
    for (int y = 0; y < pixels && top.x() < 0; ++y) {
      for (int x = 0; x < pixels && top.x() < 0; ++x) {
        if (inkAt(image, x, y)) top = QPoint(x, y);
      }
    }
    QVERIFY(top.x() >= 0);
    const std::vector<bool> boltPart = componentOf(image, bolt);
    QVERIFY2(!boltPart[size_t(top.y() * pixels + top.x())], "the bolt touches the cloud");
  }

  // The installed symbolic icon is the drawn shape in the one grey symbolic icons are made in.
  void symbolicFileIsTheShapeInOneColour() {
    QVERIFY(QSvgRenderer(symbolicFile).isValid());
    for (int pixels : {16, 32}) {
      const QImage svg = renderSvg(symbolicFile, pixels);
      const QImage drawn = KelvoStatusIcon::render(pixels);
      double difference = 0;
      double ink = 0;
      for (int y = 0; y < pixels; ++y) {
        for (int x = 0; x < pixels; ++x) {
          const QColor c = svg.pixelColor(x, y);
          // #bebebe, give or take the rounding of premultiplied edges.
          if (c.alpha() > 200)
            QVERIFY2(std::abs(c.red() - 0xbe) <= 2 && c.red() == c.green() && c.green() == c.blue(),
                     qPrintable(c.name()));
          difference += std::abs(c.alphaF() - drawn.pixelColor(x, y).alphaF());
          ink += drawn.pixelColor(x, y).alphaF();
        }
      }
      QVERIFY2(difference < 0.1 * ink, qPrintable(QStringLiteral("%1 of %2").arg(difference).arg(ink)));
    }
  }

  // The panel's shade: the desktops with a dark bar whatever the theme, else the theme's window.
  void guessPanel_data() {
    QTest::addColumn<QString>("desktops");
    QTest::addColumn<QColor>("window");
    QTest::addColumn<bool>("dark");
    const QColor light(0xf6, 0xf5, 0xf4);
    const QColor dark(0x24, 0x24, 0x24);
    QTest::addRow("GNOME, light theme") << "GNOME" << light << true;
    QTest::addRow("Ubuntu's GNOME") << "ubuntu:GNOME" << light << true;
    QTest::addRow("GNOME Classic follows the theme") << "GNOME-Classic:GNOME" << light << false;
    QTest::addRow("Unity") << "Unity" << light << true;
    QTest::addRow("Cinnamon") << "X-Cinnamon" << light << true;
    QTest::addRow("Plasma, light theme") << "KDE" << light << false;
    QTest::addRow("Plasma, dark theme") << "KDE" << dark << true;
    QTest::addRow("Xfce, dark theme") << "XFCE" << dark << true;
    QTest::addRow("unknown desktop, light theme") << "" << light << false;
  }

  void guessPanel() {
    QFETCH(QString, desktops);
    QFETCH(QColor, window);
    QFETCH(bool, dark);
    QCOMPARE(KelvoStatusIcon::guessPanel(desktops, window),
             dark ? KelvoStatusIcon::Panel::Dark : KelvoStatusIcon::Panel::Light);
  }

  // The drawn variants: light ink for a dark panel, dark ink for a light one.
  void variantsContrastWithThePanel() {
    const QImage onDark = KelvoStatusIcon::variant(KelvoStatusIcon::Panel::Dark).pixmap(18).toImage();
    const QImage onLight = KelvoStatusIcon::variant(KelvoStatusIcon::Panel::Light).pixmap(18).toImage();
    const QPoint bolt = boltPixel(KelvoStatusIcon::render(18));
    QVERIFY(onDark.pixelColor(bolt).lightnessF() > 0.9);
    QVERIFY(onLight.pixelColor(bolt).lightnessF() < 0.25);
    QVERIFY(!KelvoStatusIcon::variant(KelvoStatusIcon::Panel::Dark).isMask());
  }

  // With the symbolic file in the theme, the tray gets the themed icon by its name (which the
  // desktop looks up and recolours); with only the coloured application icon there, whose name
  // the theme lookup could fall back to, the drawn variant is used.
  void trayIconFromTheTheme() {
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    QTemporaryDir withSymbolic;
    QTemporaryDir withoutSymbolic;
    writeTheme(withSymbolic.path(), {QStringLiteral("symbolic/apps/ch.kelvo.drive-symbolic.svg")});
    writeTheme(withoutSymbolic.path(), {QStringLiteral("scalable/apps/ch.kelvo.drive.svg")});
    QIcon::setThemeName(QStringLiteral("hicolor"));

    QIcon::setThemeSearchPaths({withSymbolic.path()});
    QCOMPARE(KelvoStatusIcon::installedSymbolic(),
             QFileInfo(withSymbolic.path() + QStringLiteral("/hicolor/symbolic/apps/ch.kelvo.drive-symbolic.svg"))
                 .absoluteFilePath());
    const QIcon themed = KelvoStatusIcon::trayIcon();
    QCOMPARE(themed.name(), QStringLiteral("ch.kelvo.drive-symbolic"));
    QVERIFY(!themed.pixmap(18).isNull());

    QIcon::setThemeSearchPaths({withoutSymbolic.path()});
    QVERIFY(KelvoStatusIcon::installedSymbolic().isEmpty());
    const QIcon drawn = KelvoStatusIcon::trayIcon();
    QVERIFY(drawn.name().isEmpty());
    QVERIFY(!drawn.pixmap(18).isNull());

    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeName);
  }

  // Pictures: on a light and on a dark panel, the symbolic icon as the desktop recolours it and
  // the drawn variant for that panel, each at 18 px and enlarged eight times.
  void pictures_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QColor>("panel");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<int>("shade");
    QTest::addRow("light") << "status-icon-light-panel.png" << QColor(0xf6, 0xf5, 0xf4) << QColor(0x2e, 0x34, 0x36)
                           << int(KelvoStatusIcon::Panel::Light);
    QTest::addRow("dark") << "status-icon-dark-panel.png" << QColor(0x00, 0x00, 0x00) << QColor(0xf6, 0xf5, 0xf4)
                          << int(KelvoStatusIcon::Panel::Dark);
  }

  void pictures() {
    QFETCH(QString, file);
    QFETCH(QColor, panel);
    QFETCH(QColor, text);
    QFETCH(int, shade);
    const int size = KelvoStatusIcon::SIZE;
    const int zoom = 8;
    const QImage symbolic = recoloured(renderSvg(symbolicFile, size), text);
    const QImage drawn = KelvoStatusIcon::render(size, KelvoStatusIcon::inkFor(KelvoStatusIcon::Panel(shade)));
    QImage sheet(2 * (size + size * zoom + 24), size * zoom + 16, QImage::Format_RGB32);
    sheet.fill(panel);
    {
      QPainter p(&sheet);
      int x = 8;
      for (const QImage& icon : {symbolic, drawn}) {
        p.drawImage(QPoint(x, 8), icon);
        p.drawImage(QRect(x + size + 8, 8, size * zoom, size * zoom), icon);
        x += size + size * zoom + 24;
      }
    }
    QDir().mkpath(QStringLiteral(KELVO_TEST_ARTIFACTS));
    const QString picture = QStringLiteral(KELVO_TEST_ARTIFACTS "/") + file;
    QVERIFY(sheet.save(picture));
    std::printf("artifact: %s\n", qPrintable(picture));
    // The bolt shows against the panel in both icons.
    const QPoint bolt = boltPixel(KelvoStatusIcon::render(size)) + QPoint(8, 8);
    const qreal panelLightness = panel.lightnessF();
    QVERIFY(std::abs(sheet.pixelColor(bolt).lightnessF() - panelLightness) > 0.5);
    QVERIFY(std::abs(sheet.pixelColor(bolt + QPoint(size + size * zoom + 24, 0)).lightnessF() - panelLightness) > 0.5);
  }
};

}  // namespace kelvo

QTEST_MAIN(kelvo::StatusIconTest)
#include "status_icon_test.moc"
