// The mark: its paths, the shape's fit and centring, and the tray icon drawn from it.
#include "desktop/brand/kelvo_mark.h"

#include <QDir>
#include <QPainter>
#include <QTest>

#include <cstdio>

#include "desktop/brand/status_icon.h"

namespace kelvo {

class KelvoMarkTest : public QObject {
  Q_OBJECT

 private slots:
  // The two outlines lie inside the mark's frame and span most of it.
  void pathsFillTheFrame() {
    const QRectF frame = KelvoMark::markFrame();
    const QRectF cloud = KelvoMark::cloud().boundingRect();
    const QRectF bolt = KelvoMark::bolt().boundingRect();
    QVERIFY(frame.adjusted(-1, -1, 1, 1).contains(cloud));
    QVERIFY(frame.adjusted(-1, -1, 1, 1).contains(bolt));
    QVERIFY(cloud.width() > 0.9 * frame.width());
    QVERIFY(bolt.bottom() > frame.bottom() - 5);
    // The bolt's tip is inside the cloud's outline: its middle is filled.
    QVERIFY(KelvoMark::bolt().contains(QPointF(200, 200)));
  }

  // In 72 × 72 the height limits: the scale is 72 / 300 = 0.24 and the frame's centre lands on the
  // rectangle's centre, so the frame becomes (1.44, 0) 69.12 × 72.
  void fitsAndCentres() {
    const QRectF box = KelvoMarkShape::path(KelvoMarkShape::Both, QRectF(0, 0, 72, 72)).boundingRect();
    const QRectF drawn = KelvoMark::cloud().boundingRect().united(KelvoMark::bolt().boundingRect());
    const qreal s = 0.24;
    const QPointF shift(36 - 190 * s, 36 - 206 * s);
    const QRectF expected(drawn.topLeft() * s + shift, drawn.size() * s);
    QVERIFY2(
        qAbs(box.left() - expected.left()) < 0.01 && qAbs(box.top() - expected.top()) < 0.01 &&
            qAbs(box.width() - expected.width()) < 0.01 && qAbs(box.height() - expected.height()) < 0.01,
        qPrintable(QStringLiteral("%1 %2 %3 %4").arg(box.left()).arg(box.top()).arg(box.width()).arg(box.height())));
    QVERIFY(QRectF(1.2, -0.2, 69.6, 72.4).contains(box));
  }

  void partsAreChosen_data() {
    QTest::addColumn<int>("part");
    QTest::addColumn<bool>("hasCloud");
    QTest::addColumn<bool>("hasBolt");
    QTest::addRow("cloud") << int(KelvoMarkShape::Cloud) << true << false;
    QTest::addRow("bolt") << int(KelvoMarkShape::Bolt) << false << true;
    QTest::addRow("both") << int(KelvoMarkShape::Both) << true << true;
  }

  void partsAreChosen() {
    QFETCH(int, part);
    QFETCH(bool, hasCloud);
    QFETCH(bool, hasBolt);
    // In a frame-sized rectangle at the frame's place the transform is the identity.
    const QPainterPath p = KelvoMarkShape::path(KelvoMarkShape::Part(part), KelvoMark::markFrame());
    const QPointF onCloud(120, 108);  // on the cloud's upper left outline
    const QPointF onBolt(200, 200);
    QCOMPARE(p.contains(onBolt), hasBolt);
    QCOMPARE(p.contains(onCloud) && !KelvoMark::bolt().contains(onCloud), hasCloud);
  }

  // The tray icon: a mask of black on transparency, with both the cloud and the bolt visible.
  void statusIcon() {
    const QIcon& icon = KelvoStatusIcon::image();
    QVERIFY(icon.isMask());
    QVERIFY(&icon == &KelvoStatusIcon::image());  // built once
    const QImage image = KelvoStatusIcon::render(36);
    int ink = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.alpha() > 128) {
          ++ink;
          QVERIFY(c.red() < 10 && c.green() < 10 && c.blue() < 10);
        }
      }
    }
    QVERIFY2(ink > 36 * 36 / 6 && ink < 36 * 36 * 3 / 4, qPrintable(QString::number(ink)));
    QVERIFY(image.pixelColor(0, 0).alpha() == 0);
    QVERIFY(!KelvoStatusIcon::draw(nullptr, QRectF(0, 0, 18, 18)));
    QDir().mkpath(QStringLiteral(KELVO_TEST_ARTIFACTS));
    const QString picture = QStringLiteral(KELVO_TEST_ARTIFACTS "/status-icon.png");
    // The picture shows the icon at 1x and 2x on white, enlarged so that its pixels can be seen.
    QImage sheet(18 * 8 + 36 * 4 + 16, 36 * 4, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    {
      QPainter p(&sheet);
      p.drawImage(QRect(0, 0, 18 * 8, 18 * 8), KelvoStatusIcon::render(18));
      p.drawImage(QRect(18 * 8 + 16, 0, 36 * 4, 36 * 4), KelvoStatusIcon::render(36));
    }
    QVERIFY(sheet.save(picture));
    std::printf("artifact: %s\n", qPrintable(picture));
  }
};

}  // namespace kelvo

QTEST_MAIN(kelvo::KelvoMarkTest)
#include "kelvo_mark_test.moc"
