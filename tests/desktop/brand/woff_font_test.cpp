// WOFF files opened and renamed: a bundled Latin Extended subset becomes a font of the new
// family with its glyphs; damaged files give nothing.
#include "desktop/brand/woff_font.h"

#include <QDir>
#include <QFile>
#include <QRawFont>
#include <QTest>
#include <QtEndian>

namespace kelvo {
namespace {

QByteArray bundled() {
  QFile file(QStringLiteral(":/kelvo/fonts/@fontsource/outfit/files/outfit-latin-ext-400-normal.woff"));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class WoffFontTest : public QObject {
  Q_OBJECT

 private slots:
  void opensAndRenames() {
    const QByteArray woff = bundled();
    QVERIFY2(!woff.isEmpty(), "the typefaces are missing: run scripts/setup");
    const std::optional<QByteArray> font = WoffFont::renamed(woff, QStringLiteral("Kelvo Test"));
    QVERIFY(font.has_value());
    const QRawFont raw(*font, 12);
    QVERIFY(raw.isValid());
    QCOMPARE(raw.familyName(), QStringLiteral("Kelvo Test"));
    QVERIFY(raw.supportsCharacter(QChar(0x0151)));  // ő
  }

  void damagedFilesGiveNothing_data() {
    QTest::addColumn<QByteArray>("woff");
    const QByteArray good = bundled();
    QByteArray signature = good;
    signature[0] = 'x';
    QByteArray zlib = good;
    // A compressed table's stored bytes, overwritten: it no longer inflates.
    for (int entry = 44; entry + 20 <= good.size(); entry += 20) {
      const quint32 offset = qFromBigEndian<quint32>(good.constData() + entry + 4);
      if (qFromBigEndian<quint32>(good.constData() + entry + 8) >=
          qFromBigEndian<quint32>(good.constData() + entry + 12))
        continue;
      for (int i = 0; i < 8; ++i) zlib[offset + i] = char(0xff);
      break;
    }
    QByteArray past = good;
    qToBigEndian<quint32>(quint32(good.size()), past.data() + 44 + 4);  // a table that starts at the end
    QTest::addRow("empty") << QByteArray();
    QTest::addRow("not WOFF") << signature;
    QTest::addRow("header only") << good.left(44);
    QTest::addRow("directory cut short") << good.left(50);
    QTest::addRow("table past the end") << past;
    QTest::addRow("table that does not inflate") << zlib;
  }

  void damagedFilesGiveNothing() {
    QFETCH(QByteArray, woff);
    QVERIFY(!WoffFont::renamed(woff, QStringLiteral("Kelvo Test")).has_value());
  }
};

}  // namespace kelvo

QTEST_MAIN(kelvo::WoffFontTest)
#include "woff_font_test.moc"
