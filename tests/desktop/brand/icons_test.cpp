// The symbol table: every symbol the views name is bundled and draws in the colour asked for.
#include "desktop/brand/icons.h"

#include <QTest>

namespace kelvo {

class IconsTest : public QObject {
  Q_OBJECT

 private slots:
  void everySymbolDraws() {
    // There must be at least 25 symbols, and each one is checked below.
    QVERIFY(Icons::symbols().size() >= 25);
    for (const QString& symbol : Icons::symbols()) {
      const QImage image = Icons::render(symbol, QColor(0x2E, 0x5E, 0xF0), 24);
      QVERIFY2(!image.isNull(), qPrintable(symbol + " is not bundled: run scripts/setup"));
      int ink = 0;
      for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
          const QColor c = image.pixelColor(x, y);
          // Pixels with alpha above 96 count as ink. Only fully opaque pixels must match the
          // colour exactly, so blended edges may differ.
          if (c.alpha() > 96) ++ink;
          if (c.alpha() == 255) QCOMPARE(c.rgb(), QColor(0x2E, 0x5E, 0xF0).rgb());
        }
      }
      // More than 10 of the 576 pixels must be inked.
      QVERIFY2(ink > 10, qPrintable(symbol));
    }
  }

  void unknownSymbols() {
    QVERIFY(Icons::fileFor(QStringLiteral("no.such.symbol")).isEmpty());
    QVERIFY(Icons::render(QStringLiteral("no.such.symbol"), Qt::black, 16).isNull());
    IconProvider provider;
    QSize size;
    // The id is "name/rrggbb". For an unknown name the provider still returns an image of the
    // requested size, transparent rather than null.
    const QImage blank = provider.requestImage(QStringLiteral("no.such.symbol/ff0000"), &size, QSize(16, 16));
    QCOMPARE(size, QSize(16, 16));
    QCOMPARE(blank.pixelColor(8, 8).alpha(), 0);
  }

  void providerReadsTheColour() {
    IconProvider provider;
    QSize size;
    const QImage image = provider.requestImage(QStringLiteral("cloud.fill/28a745"), &size, QSize(32, 32));
    QCOMPARE(size, QSize(32, 32));
    // The point (16, 18) lies on the symbol's ink, so it carries the colour from the id.
    QCOMPARE(image.pixelColor(16, 18).rgb(), QColor(0x28, 0xA7, 0x45).rgb());
  }
};

}  // namespace kelvo

QTEST_MAIN(kelvo::IconsTest)
#include "icons_test.moc"
