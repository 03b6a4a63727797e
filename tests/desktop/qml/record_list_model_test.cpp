// The rows of the trash, the links and the versions: grouping and order, and the texts of days
// left and downloads.
#include "desktop/qml/record_list_model.h"

#include <QTest>

namespace kelvo {

class RecordListModelTest : public QObject {
  Q_OBJECT

 private slots:
  void daysAndDownloads_data() {
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("left");
    QTest::addRow("due") << 0 << "oggi";
    QTest::addRow("overdue") << -2 << "oggi";
    QTest::addRow("one") << 1 << "ancora 1 giorno";
    QTest::addRow("many") << 29 << "ancora 29 giorni";
  }

  void daysAndDownloads() {
    QFETCH(int, days);
    QFETCH(QString, left);
    QCOMPARE(RecordListModel::daysLeftText(days), left);
  }

  void downloads() {
    QCOMPARE(RecordListModel::downloadsText(0), QStringLiteral("nessun download"));
    QCOMPARE(RecordListModel::downloadsText(1), QStringLiteral("1 download"));
    QCOMPARE(RecordListModel::downloadsText(12), QStringLiteral("12 download"));
  }

  // The trash comes in groups by the folder each file left (the root as "Home"), the latest
  // deletion first within a group; the last days are marked.
  void trashRowsAreGroupedByFolder() {
    const QList<TrashRecord> trash = {
        {1, "ada/Foto/a.jpg", "a.jpg", "Foto", 10, 0, 100, 0, 20},
        {2, "ada/b.txt", "b.txt", "", 5, 0, 300, 0, 2},
        {3, "ada/Foto/c.jpg", "c.jpg", "Foto", 10, 0, 200, 0, 30},
    };
    const QList<QVariantMap> rows = RecordListModel::trashRows(trash);
    QStringList order;
    for (const QVariantMap& row : rows)
      order.append(row.value("folder").toString() + ":" + row.value("name").toString());
    QCOMPARE(order, (QStringList{"Home:b.txt", "Foto:c.jpg", "Foto:a.jpg"}));
    QCOMPARE(rows[0].value("endingSoon").toBool(), true);
    QCOMPARE(rows[1].value("endingSoon").toBool(), false);
    QCOMPARE(rows[0].value("leftText").toString(), QStringLiteral("ancora 2 giorni"));
    QCOMPARE(rows[0].value("entryId").toLongLong(), 2);
  }

  // Links come soonest expiry first; one without an address offers none to copy.
  void linkRowsComeByExpiry() {
    const QList<LinkRecord> links = {
        {"r1", "ada/Foto/a.jpg", "a.jpg", "https://x/l/1", 0, 900, 3},
        {"r2", "ada/b.txt", "b.txt", "", 0, 500, 0},
    };
    const QList<QVariantMap> rows = RecordListModel::linkRows(links, QStringLiteral("ada/"));
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].value("ref").toString(), QStringLiteral("r2"));
    QCOMPARE(rows[0].value("url").toString(), QString());
    QCOMPARE(rows[0].value("folder").toString(), QStringLiteral("Home"));
    QCOMPARE(rows[1].value("folder").toString(), QStringLiteral("Foto"));
    QCOMPARE(rows[1].value("downloadsText").toString(), QStringLiteral("3 download"));
  }
};

}  // namespace kelvo

QTEST_MAIN(kelvo::RecordListModelTest)
#include "record_list_model_test.moc"
