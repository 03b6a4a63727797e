// The palette in light, dark and other appearances, its notifications, and the typefaces.
#include "desktop/brand/kelvo_palette.h"

#include <QGlyphRun>
#include <QGuiApplication>
#include <QPalette>
#include <QRawFont>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>

#include "desktop/brand/brand_fonts.h"

namespace kelvo {

class KelvoPaletteTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs after each test function and clears any forced appearance, so the next test follows the
  // application palette again.
  void cleanup() { Kelvo::forceAppearance(std::nullopt); }

  void resolves_data() {
    QTest::addColumn<int>("colour");
    QTest::addColumn<Kelvo::Appearance>("appearance");
    QTest::addColumn<QString>("hex");
    QTest::addRow("blue, light") << int(Kelvo::Blue) << Kelvo::Appearance::Light << "#2e5ef0";
    QTest::addRow("blue, dark") << int(Kelvo::Blue) << Kelvo::Appearance::Dark << "#6e8fff";
    // Other resolves to the light value, as the two blue rows show.
    QTest::addRow("blue, neither") << int(Kelvo::Blue) << Kelvo::Appearance::Other << "#2e5ef0";
    QTest::addRow("cream, light") << int(Kelvo::Cream) << Kelvo::Appearance::Light << "#fffdf8";
    QTest::addRow("cream, dark") << int(Kelvo::Cream) << Kelvo::Appearance::Dark << "#131830";
    // Rows named fixed are checked only in dark, where they keep one value.
    QTest::addRow("fixed blueHover, dark") << int(Kelvo::BlueHover) << Kelvo::Appearance::Dark << "#1f4bd8";
    QTest::addRow("fixed yellow, dark") << int(Kelvo::Yellow) << Kelvo::Appearance::Dark << "#ffc838";
    QTest::addRow("surface, dark") << int(Kelvo::Surface) << Kelvo::Appearance::Dark << "#1d2348";
    QTest::addRow("syncedGreenBg, light") << int(Kelvo::SyncedGreenBg) << Kelvo::Appearance::Light << "#eaf9ef";
  }

  void resolves() {
    QFETCH(int, colour);
    QFETCH(Kelvo::Appearance, appearance);
    QFETCH(QString, hex);
    const QColor c = Kelvo::resolve(Kelvo::Colour(colour), appearance);
    QCOMPARE(c.name(), hex);
    // Every resolved colour is fully opaque.
    QCOMPARE(c.alpha(), 255);
  }

  void followsTheForcedAppearance() {
    Kelvo palette;
    QSignalSpy changed(&palette, &Kelvo::appearanceChanged);
    // Forcing emits appearanceChanged once, and an object built before the change reads the new
    // values straight away.
    Kelvo::forceAppearance(Kelvo::Appearance::Dark);
    QCOMPARE(changed.count(), 1);
    QVERIFY(palette.dark());
    QCOMPARE(palette.blue().name(), QStringLiteral("#6e8fff"));
    Kelvo::forceAppearance(Kelvo::Appearance::Light);
    QCOMPARE(palette.cream().name(), QStringLiteral("#fffdf8"));
  }

  // Without a forced appearance the application's palette decides: a dark window colour is the
  // dark scheme, and changing the palette tells the observers.
  void followsTheApplicationPalette() {
    Kelvo palette;
    QSignalSpy changed(&palette, &Kelvo::appearanceChanged);
    const QPalette before = QGuiApplication::palette();
    QPalette dark = before;
    // A window colour of 0x202024 counts as dark and 0xF0F0F0 as light. QTRY waits because the
    // change is reported through the event loop.
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x24));
    QGuiApplication::setPalette(dark);
    QTRY_VERIFY(changed.count() >= 1);
    QVERIFY(palette.dark());
    QCOMPARE(palette.navy().name(), QStringLiteral("#e9edff"));
    QPalette light = before;
    light.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
    QGuiApplication::setPalette(light);
    QTRY_VERIFY(!palette.dark());
    // Restores the original palette so that later tests start from it.
    QGuiApplication::setPalette(before);
  }

  void typefacesAreBundled() {
    QVERIFY2(BrandFonts::loaded(), "the typefaces are missing: run scripts/setup");
    // The families are matched by part of their name, ignoring case.
    QVERIFY(BrandFonts::displayFamily().contains(QStringLiteral("Bricolage"), Qt::CaseInsensitive));
    QVERIFY(BrandFonts::uiFamily().contains(QStringLiteral("Outfit"), Qt::CaseInsensitive));
    const QFont title = Kelvo::display(40, QFont::ExtraBold);
    QCOMPARE(title.family(), BrandFonts::displayFamily());
    QCOMPARE(title.weight(), QFont::ExtraBold);
    const QFont body = Kelvo::ui(12.5, QFont::Medium);
    QCOMPARE(body.family(), BrandFonts::uiFamily());
    // 12.5 points stay 12.5 pixels on the screen, fraction included.
    QVERIFY(qAbs(body.pointSizeF() - 12.5 * 72.0 / QGuiApplication::primaryScreen()->logicalDotsPerInchY()) < 0.01);
  }

  // Latin Extended letters are drawn in the brand's typefaces, at every weight, not in a system
  // font: each glyph comes from the family or its extended subset, and none is missing.
  void latinExtendedInTheBrandTypefaces_data() {
    QTest::addColumn<QFont>("font");
    QTest::addColumn<QString>("family");
    QTest::addRow("display regular") << Kelvo::display(20, QFont::Normal) << BrandFonts::displayFamily();
    QTest::addRow("display extra bold") << Kelvo::display(20, QFont::ExtraBold) << BrandFonts::displayFamily();
    QTest::addRow("UI light") << Kelvo::ui(13, QFont::Light) << BrandFonts::uiFamily();
    QTest::addRow("UI semibold") << Kelvo::ui(13, QFont::DemiBold) << BrandFonts::uiFamily();
  }

  void latinExtendedInTheBrandTypefaces() {
    QFETCH(QFont, font);
    QFETCH(QString, family);
    QVERIFY2(BrandFonts::loaded(), "the typefaces are missing: run scripts/setup");
    // The sample mixes Latin Extended letters with plain ones and is laid out as a single line, so
    // all of it yields glyph runs.
    QTextLayout layout(QString::fromUtf8("Erdő Łódź Timișoara ĂăŞş"), font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    QVERIFY(!runs.isEmpty());
    bool extended = false;
    for (const QGlyphRun& run : runs) {
      const QString drawnIn = run.rawFont().familyName();
      // Each run must come from the family or its extended subset. Glyph index 0 is a font's
      // missing-glyph, so no run may hold it.
      QVERIFY2(drawnIn == family || drawnIn == BrandFonts::extendedFamilyOf(family), qPrintable(drawnIn));
      extended = extended || drawnIn == BrandFonts::extendedFamilyOf(family);
      QVERIFY(!run.glyphIndexes().contains(0));
    }
    // At least one run must use the extended subset; otherwise the extended letters could not come
    // from the brand fonts.
    QVERIFY(extended);
  }
};

}  // namespace kelvo

// QTEST_MAIN gives a GUI application, which the palette, screen and font checks need.
QTEST_MAIN(kelvo::KelvoPaletteTest)
#include "kelvo_palette_test.moc"
