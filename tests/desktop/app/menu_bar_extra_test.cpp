// Where the tray panel opens: next to the tray icon, or at the pointer when the icon's place is
// unknown, always on screen.
#include "desktop/app/menu_bar_extra.h"

#include <QTest>

namespace kelvo {

class MenuBarExtraTest : public QObject {
  Q_OBJECT

 private slots:
  void panelPosition_data() {
    QTest::addColumn<QRect>("icon");
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QPoint>("position");
    // A 330 × 300 panel on a 1600 × 1000 screen.
    QTest::addRow("icon in a top bar: below it, right edges aligned")
        << QRect(1500, 0, 24, 24) << QPoint() << QPoint(1524 - 330, 24 + 6);
    QTest::addRow("icon in a bottom panel: above it")
        << QRect(1500, 976, 24, 24) << QPoint() << QPoint(1524 - 330, 976 - 6 - 300);
    QTest::addRow("icon at the left edge: kept on screen") << QRect(4, 0, 24, 24) << QPoint() << QPoint(0, 30);
    QTest::addRow("unknown icon place: at the pointer") << QRect() << QPoint(800, 10) << QPoint(800 - 165, 16);
    QTest::addRow("pointer in a corner: kept on screen") << QRect() << QPoint(1599, 999) << QPoint(1600 - 330, 700);
  }

  void panelPosition() {
    QFETCH(QRect, icon);
    QFETCH(QPoint, pointer);
    QFETCH(QPoint, position);
    QCOMPARE(MenuBarExtra::panelPosition(icon, QSize(330, 300), QRect(0, 0, 1600, 1000), pointer), position);
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::MenuBarExtraTest)
#include "menu_bar_extra_test.moc"
