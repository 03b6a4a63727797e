// TransferListModel and DriveListModel against a real Store signed in to a real reference server:
// the rows they insert, remove and change as transfers run and folders are published, checked by
// QAbstractItemModelTester, and the roles the views read.
#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/net/runtime.h"
#include "desktop/qml/drive_list_model.h"
#include "desktop/qml/transfer_list_model.h"
#include "desktop/qml/view_logic.h"
#include "tests/desktop/state/store_harness.h"

namespace kelvo {

namespace {

// rowsOf are the rows each dataChanged signal in `spy` covers, as "first-last".
QStringList rowsOf(const QSignalSpy& spy) {
  QStringList out;
  for (const QList<QVariant>& args : spy) {
    out.append(QStringLiteral("%1-%2").arg(args[0].toModelIndex().row()).arg(args[1].toModelIndex().row()));
  }
  return out;
}

// rolesOf are the roles of every dataChanged signal in `spy`, all together.
QSet<int> rolesOf(const QSignalSpy& spy) {
  QSet<int> out;
  for (const QList<QVariant>& args : spy) {
    for (int role : args[2].value<QList<int>>()) out.insert(role);
  }
  return out;
}

}  // namespace

class ListModelsTest : public QObject {
  Q_OBJECT

 private:
  StoreHarness h;
  QTemporaryDir local;

  QList<QUrl> writeFiles(const QStringList& names, qsizetype size) {
    QList<QUrl> urls;
    for (const QString& name : names) {
      urls.append(QUrl::fromLocalFile(writeLocalFile(local.path(), name, QByteArray(size, 'k'))));
    }
    return urls;
  }

 private slots:
  void initTestCase() {
    if (!h.isolate()) QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
    h.start();
  }

  // Uploads: their records arrive as inserted rows at once; each progress report changes one row's
  // progress roles; clearing the finished ones removes the rows.
  void transfersFollowUploads() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    TransferListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setStore(&store);
    QCOMPARE(model.count(), 0);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

    store.upload(writeFiles({QStringLiteral("up/a.bin"), QStringLiteral("up/b.bin")}, 3'000'000));
    QVERIFY(StoreHarness::idle(store));
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(inserted[0][1].toInt(), 0);
    QCOMPARE(inserted[0][2].toInt(), 1);
    QCOMPARE(model.count(), 2);
    QVERIFY(changed.size() >= 2);  // at least each finish
    for (const QString& rows : rowsOf(changed)) QVERIFY2(rows == u"0-0" || rows == u"1-1", qPrintable(rows));
    QVERIFY(rolesOf(changed).contains(TransferListModel::ProgressRole));
    QVERIFY(rolesOf(changed).contains(TransferListModel::FinishedRole));
    QVERIFY(!rolesOf(changed).contains(TransferListModel::NameRole));
    QCOMPARE(resets.size(), 0);

    const QModelIndex b = model.index(1);
    QCOMPARE(b.data(TransferListModel::FileNameRole).toString(), QStringLiteral("b.bin"));
    QVERIFY(b.data(TransferListModel::NameRole).toString().endsWith(QStringLiteral("/b.bin")));
    QCOMPARE(b.data(TransferListModel::UploadRole).toBool(), true);
    QCOMPARE(b.data(TransferListModel::DoneRole).toULongLong(), 3'000'000ULL);
    QCOMPARE(b.data(TransferListModel::ProgressRole).toDouble(), 1.0);
    QCOMPARE(b.data(TransferListModel::FinishedRole).toBool(), true);
    QCOMPARE(b.data(TransferListModel::FailedRole).toBool(), false);
    QCOMPARE(b.data(TransferListModel::ErrorRole).toString(), QString());

    store.clearFinishedTransfers();
    QCOMPARE(removed.size(), 1);
    QCOMPARE(model.count(), 0);
    QCOMPARE(resets.size(), 0);
    store.disconnect();
  }

  // One progress report changes one row: the upload's records are its rows, and every report of a
  // running transfer is a dataChanged of that single row with the progress roles only.
  void oneRowPerProgressReport() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    TransferListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setStore(&store);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    int reports = 0;
    connect(&model, &QAbstractItemModel::dataChanged, this,
            [&](const QModelIndex& top, const QModelIndex& bottom, const QList<int>& roles) {
              QCOMPARE(top.row(), bottom.row());
              if (roles.contains(TransferListModel::FinishedRole)) return;
              const QSet<int> progressRoles{TransferListModel::DoneRole, TransferListModel::TotalRole,
                                            TransferListModel::ProgressRole};
              QVERIFY(progressRoles.contains(QSet<int>(roles.begin(), roles.end())));
              ++reports;
            });
    store.upload(writeFiles({QStringLiteral("one/big.bin")}, 8'000'000));
    QVERIFY(StoreHarness::idle(store));
    QVERIFY2(reports >= 2, qPrintable(QString::number(reports)));
    QCOMPARE(model.index(0).data(TransferListModel::FinishedRole).toBool(), true);
    store.disconnect();
  }

  // limit keeps the last records: a record that leaves the window is a removed row.
  void window_data() {
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addRow("last four of six") << 4 << 6 << QStringLiteral("2.bin") << QStringLiteral("5.bin");
    QTest::addRow("fewer than the limit") << 4 << 2 << QStringLiteral("0.bin") << QStringLiteral("1.bin");
    QTest::addRow("no limit") << -1 << 3 << QStringLiteral("0.bin") << QStringLiteral("2.bin");
  }
  void window() {
    QFETCH(int, limit);
    QFETCH(int, files);
    QFETCH(QString, first);
    QFETCH(QString, last);
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    TransferListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setLimit(limit);
    model.setStore(&store);
    QStringList names;
    for (int i = 0; i < files; ++i) names.append(QStringLiteral("w%1/%2.bin").arg(QTest::currentDataTag()).arg(i));
    // One file at a time, so that the window moves over the earlier ones.
    for (const QString& name : names) {
      store.upload(writeFiles({name}, 1000));
      QVERIFY(StoreHarness::idle(store));
    }
    QCOMPARE(model.count(), limit < 0 ? files : std::min(limit, files));
    QCOMPARE(model.index(0).data(TransferListModel::FileNameRole).toString(), first);
    QCOMPARE(model.index(model.count() - 1).data(TransferListModel::FileNameRole).toString(), last);
    store.disconnect();
  }

  // The drive list's status, progress and bucket roles: publishing a folder changes that folder's
  // row alone; a download changes that file's row alone.
  void driveRowsFollowTransfersAndBuckets() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    // The folder "drive" with two sub-folders and a file.
    writeFiles(
        {QStringLiteral("drive/Archivio/x.txt"), QStringLiteral("drive/Foto/y.txt"), QStringLiteral("drive/z.txt")},
        1000);
    store.upload({QUrl::fromLocalFile(local.filePath(QStringLiteral("drive")))});
    QVERIFY(StoreHarness::idle(store));
    store.setCurrentPrefix(store.homePrefix() + QStringLiteral("drive/"));
    store.clearFinishedTransfers();
    DriveListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setStore(&store);
    QCOMPARE(model.count(), 3);  // Archivio, Foto, z.txt
    const int foto = 1;
    const int file = 2;
    QCOMPARE(model.index(foto).data(DriveListModel::NameRole).toString(), QStringLiteral("Foto"));
    QCOMPARE(model.index(foto).data(DriveListModel::BucketRole).toString(), QString());
    QCOMPARE(model.index(file).data(DriveListModel::StatusRole).toInt(), int(ViewLogic::InCloud));

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    const QString bucket = QStringLiteral("foto-%1").arg(QDateTime::currentMSecsSinceEpoch());
    store.bindFolder(QStringLiteral("Foto"), bucket);
    QVERIFY(StoreHarness::idle(store));
    QStringList bucketRows;
    for (const QList<QVariant>& args : changed) {
      if (!args[2].value<QList<int>>().contains(DriveListModel::BucketRole)) continue;
      QCOMPARE(args[2].value<QList<int>>(), QList<int>{DriveListModel::BucketRole});
      bucketRows.append(QStringLiteral("%1-%2").arg(args[0].toModelIndex().row()).arg(args[1].toModelIndex().row()));
    }
    QCOMPARE(bucketRows, QStringList{QStringLiteral("1-1")});
    QCOMPARE(model.index(foto).data(DriveListModel::BucketRole).toString(), store.bindingFor(QStringLiteral("Foto")));
    QVERIFY(!model.index(foto).data(DriveListModel::BucketRole).toString().isEmpty());

    changed.clear();
    h.desktop->saveAnswer = local.filePath(QStringLiteral("z-copy.txt"));
    store.download(model.index(file).data(DriveListModel::ObjectRole).value<RemoteObject>());
    QVERIFY(StoreHarness::idle(store));
    QVERIFY(!changed.isEmpty());
    for (const QList<QVariant>& args : changed) {
      QCOMPARE(args[0].toModelIndex().row(), file);
      QCOMPARE(args[1].toModelIndex().row(), file);
      QCOMPARE(args[2].value<QList<int>>(), (QList<int>{DriveListModel::StatusRole, DriveListModel::ProgressRole}));
    }
    // A transfer of the file that finished shows it green.
    QCOMPARE(model.index(file).data(DriveListModel::StatusRole).toInt(), int(ViewLogic::RecentlyUploaded));
    QCOMPARE(resets.size(), 0);
    store.disconnect();
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::ListModelsTest)
#include "list_models_test.moc"
