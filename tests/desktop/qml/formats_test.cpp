// Sizes and times as the views write them: Italian whatever the system's locale (this program
// runs under LANG=C and LC_ALL=C), and a shortened time never shows seconds.
#include "desktop/qml/formats.h"

#include <QTest>

#include "desktop/qml/menu_bar_rules.h"
#include "desktop/qml/sheet_rules.h"
#include "desktop/qml/view_logic.h"

namespace kelvo {
namespace {

// 2025-01-01 12:00:00 UTC; the test runs with TZ=UTC.
constexpr qint64 NEW_YEAR_NOON = 1735732800;

}  // namespace

class FormatsTest : public QObject {
  Q_OBJECT

 private slots:
  // The environment really is the C locale, so what follows shows the views ignore it.
  void initTestCase() {
    QCOMPARE(QLocale::system().language(), QLocale::C);
    QCOMPARE(QLocale().language(), QLocale::C);
  }

  // Every text the views take from these functions, with the locale they choose themselves.
  void italianWhateverTheSystem() {
    QCOMPARE(Formats::locale().language(), QLocale::Italian);
    QCOMPARE(Formats::bytes(1'234'567), QStringLiteral("1,2 MB"));
    QCOMPARE(Formats::bytes(5ULL << 40), QStringLiteral("5,5 TB"));
    QCOMPARE(Formats::dateTime(NEW_YEAR_NOON), QStringLiteral("1 gen 2025, 12:00"));
    QCOMPARE(Formats::longDateTime(NEW_YEAR_NOON), QStringLiteral("1 gennaio 2025, 12:00"));
    QCOMPARE(ViewLogic::folderDetails(FolderInfo{3, 1'234'567, NEW_YEAR_NOON}),
             QStringLiteral("3 elementi · 1,2 MB · 1 gen 2025, 12:00"));
    QCOMPARE(SheetRules::expiryLine(NEW_YEAR_NOON + 7 * 86400 + 35), QStringLiteral("Scade il 8 gennaio 2025, 12:00"));
    QCOMPARE(MenuBarRules::usage({RemoteObject{QStringLiteral("h/a"), 1'234'567, 0}}),
             QStringLiteral("1,2 MB in nuvola · 🇨🇭"));
    QCOMPARE(ViewLogic::usageLine({RemoteObject{QStringLiteral("h/a"), 1'234'567, 0}}, 5ULL << 40),
             QStringLiteral("1,2 MB di 5,5 TB"));
  }

  // A shortened time has hours and minutes in the locale's own form, and no seconds in any.
  void shortenedTime_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("text");
    QTest::addRow("Italian") << QLocale(QLocale::Italian, QLocale::Italy) << "09:05";
    QTest::addRow("C, whose short form has seconds") << QLocale::c() << "09:05";
    QTest::addRow("American English") << QLocale(QLocale::English, QLocale::UnitedStates) << "9:05 AM";
    QTest::addRow("Finnish, with dots") << QLocale(QLocale::Finnish, QLocale::Finland) << "9.05";
  }

  void shortenedTime() {
    QFETCH(QLocale, locale);
    QFETCH(QString, text);
    QCOMPARE(Formats::shortenedTime(QTime(9, 5, 47), locale), text);
    QVERIFY(!Formats::dateTime(NEW_YEAR_NOON + 47, locale).contains(QStringLiteral("47")));
    QVERIFY(!Formats::longDateTime(NEW_YEAR_NOON + 47, locale).contains(QStringLiteral("47")));
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::FormatsTest)
#include "formats_test.moc"
