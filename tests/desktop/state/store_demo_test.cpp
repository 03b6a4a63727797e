// A walk through the Store as the drive window uses it, against a real server: sign in, see the
// listing, upload a file by dropping it, download it again.
#include "desktop/state/store.h"

#include "desktop/kit/keychain.h"
#include "tests/desktop/state/store_harness.h"

namespace kelvo {

class StoreDemo : public QObject {
  Q_OBJECT

 private:
  StoreHarness h;

 private slots:
  void initTestCase() {
    if (!h.isolate()) QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
    h.start();
  }

  void cleanupTestCase() { Keychain::saveToken(QString(), h.address()); }

  void signInListUploadDownload() {
    QTemporaryDir local;
    auto write = [&](const QString& name, const QByteArray& bytes) {
      QFile f(local.filePath(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(bytes);
    };

    // Someone already keeps a file in the account.
    write(QStringLiteral("welcome.txt"), "Benvenuti!");
    const KelvoConnection::Ptr other = h.connectAdmin();
    QVERIFY(net::block_on(other->put_file(local.filePath("welcome.txt").toStdString(), "admin/welcome.txt", nullptr)));

    // Sign in as the sign-in screen does.
    Store store(h.setup());
    QVERIFY(!store.isConnected());
    store.setEmail(QStringLiteral("admin@example.org"));
    store.setPassword(QStringLiteral("admin-password"));
    store.login();
    QVERIFY(store.busy());
    QVERIFY(h.idle(store));
    QVERIFY(store.isConnected());
    qInfo() << "signed in as" << store.identity() << "at" << store.currentPrefix();

    // The listing of the account's root.
    QCOMPARE(store.currentFiles().size(), 1);
    QCOMPARE(store.currentFiles().front().key, QStringLiteral("admin/welcome.txt"));

    // Drop a file on the window: it is uploaded into the folder shown.
    write(QStringLiteral("notes.md"), "# Appunti\n");
    store.upload({QUrl::fromLocalFile(local.filePath("notes.md"))});
    QVERIFY(h.idle(store));
    QCOMPARE(store.transfers().front().name, QStringLiteral("admin/notes.md"));
    QVERIFY(store.transfers().front().finished);
    QStringList shown;
    for (const RemoteObject& o : store.currentFiles()) shown.append(RemoteTree::lastComponent(o.key));
    qInfo() << "files shown:" << shown;
    QCOMPARE(shown, (QStringList{"notes.md", "welcome.txt"}));

    // Download it again to a place "chosen in the save dialog".
    h.desktop->saveAnswer = local.filePath(QStringLiteral("notes (copia).md"));
    const QList<RemoteObject> files = store.currentFiles();
    const auto notes =
        std::find_if(files.begin(), files.end(), [](const RemoteObject& o) { return o.key.endsWith("notes.md"); });
    QVERIFY(notes != files.end());
    store.download(*notes);
    QVERIFY(h.idle(store));
    QVERIFY(store.transfers().back().finished);
    QFile copy(*h.desktop->saveAnswer);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("# Appunti\n"));

    store.clearFinishedTransfers();
    QVERIFY(store.transfers().isEmpty());
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::StoreDemo)
#include "store_demo_test.moc"
