// The Store's trash, earlier versions, share links and recent files against a real reference
// server: what a delete, an overwrite or a share leaves, read and acted on as the views will.
#include "desktop/state/store.h"

#include <QDateTime>
#include <QSignalSpy>

#include "desktop/kit/keychain.h"
#include "tests/desktop/state/store_harness.h"

namespace kelvo {

// Each test gets a fresh server in init and loses it in cleanup, so whatever put seeds belongs to
// one test only; put goes through the administrator connection and not through the Store under
// test.
class StoreTrashTest : public QObject {
  Q_OBJECT

 private:
  StoreHarness h;
  // Optional so that init can emplace a new temporary folder for each test, which also deletes the
  // previous one.
  std::optional<QTemporaryDir> local;
  KelvoConnection::Ptr admin;

  // put stores `content` under `key` through the administrator's own connection, modified at
  // `mtime` when given.
  void put(const std::string& key, const QByteArray& content, qint64 mtime = 0) {
    // Every call writes to the same local file name, so each upload carries only this call's
    // content.
    const QString path = writeLocalFile(local->path(), QStringLiteral("upload.bin"), content);
    if (mtime > 0) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::ReadWrite));
      // Only a positive mtime changes the file time; the recent files test spaces its files one
      // second apart this way.
      QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(mtime), QFileDevice::FileModificationTime));
    }
    // block_on waits for the upload, so the object is on the server before the caller goes on.
    auto stored = net::block_on(admin->put_file(path.toStdString(), key, nullptr));
    // The conditional calls error() only on a failed result.
    QVERIFY2(stored.has_value(), stored ? "" : stored.error().message.c_str());
  }

  static QStringList keysOf(const QList<RemoteObject>& objects) {
    QStringList keys;
    for (const RemoteObject& o : objects) keys.append(o.key);
    return keys;
  }

  // The pointer points into the list passed in, so callers either dereference it inside the same
  // full expression or copy the object out.
  static const RemoteObject* find(const QList<RemoteObject>& objects, const QString& key) {
    for (const RemoteObject& o : objects)
      if (o.key == key) return &o;
    return nullptr;
  }

 private slots:
  void initTestCase() {
    // Without a session keyring the whole suite is skipped instead of failing.
    if (!h.isolate()) QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
  }

  // The server starts before the administrator connects, because connectAdmin needs it running.
  void init() {
    h.start();
    local.emplace();
    admin = h.connectAdmin();
    QVERIFY(admin);
  }

  // The connection is dropped and the saved token for this address is overwritten before the
  // server goes, so the next test starts from neither.
  void cleanup() {
    admin.reset();
    Keychain::saveToken(QString(), h.address());
    h.server.reset();
  }

  void deletedFilesComeBackOrGoForGood() {
    put("admin/docs/a.txt", "first");
    put("admin/docs/b.txt", "bee");
    put("admin/old/c.txt", "sea");
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    // The spy counts only what happens from this point on.
    QSignalSpy trashChanged(&store, &Store::trashChanged);

    // Each change is waited out with idle before the next one, so the server sees the rename, the
    // file delete and the folder delete in that order.
    store.renameFile(*find(store.objects(), QStringLiteral("admin/docs/b.txt")), QStringLiteral("bb.txt"));
    QVERIFY(h.idle(store));
    store.deleteFile(*find(store.objects(), QStringLiteral("admin/docs/a.txt")));
    QVERIFY(h.idle(store));
    // deleteFolder takes a name relative to the current prefix, so "old" under "admin/" removes
    // admin/old/.
    store.setCurrentPrefix(QStringLiteral("admin/"));
    store.deleteFolder(QStringLiteral("old"));
    QVERIFY(h.idle(store));
    store.loadTrash();
    QVERIFY(h.idle(store));
    // The three changes above emitted nothing; only loadTrash did, once.
    QCOMPARE(trashChanged.count(), 1);
    const QList<TrashRecord> trash = store.trash();
    QCOMPARE(trash.size(), 2);  // the rename left nothing, the folder's marker neither
    // The folder's c.txt, which was deleted last, comes first here, ahead of a.txt.
    QCOMPARE(trash[0].key, QStringLiteral("admin/old/c.txt"));
    // folder holds the parent folder's own name, "old", without the "admin/" prefix.
    QCOMPARE(trash[0].folder, QStringLiteral("old"));
    QCOMPARE(trash[1].name, QStringLiteral("a.txt"));
    QCOMPARE(trash[1].folder, QStringLiteral("docs"));
    // 5 is the length of "first", the content a.txt had when it was deleted.
    QCOMPARE(trash[1].size, quint64{5});
    QCOMPARE(trash[1].daysLeft, 30);

    // A new object at the same key makes the restore pick another name instead of overwriting this
    // one.
    put("admin/docs/a.txt", "second");
    store.restoreFromTrash({trash[1].id});
    QVERIFY(h.idle(store));
    QCOMPARE(store.finderMessage(), QStringLiteral("“a.txt” ripristinato come “a (ripristinato).txt”."));
    QVERIFY(find(store.objects(), QStringLiteral("admin/docs/a (ripristinato).txt")));
    // The restored entry leaves the trash, which goes from 2 entries to 1.
    QCOMPARE(store.trash().size(), 1);

    store.purgeFromTrash({trash[0].id});
    QVERIFY(h.idle(store));
    QCOMPARE(store.finderMessage(), QStringLiteral("1 file eliminati per sempre."));
    QVERIFY(store.trash().isEmpty());

    // Deletes the newer a.txt, so the trash is not empty when emptyTrash runs.
    store.deleteFile(*find(store.objects(), QStringLiteral("admin/docs/a.txt")));
    QVERIFY(h.idle(store));
    store.emptyTrash();
    QVERIFY(h.idle(store));
    QCOMPARE(store.finderMessage(), QStringLiteral("Cestino svuotato."));
    QVERIFY(store.trash().isEmpty());

    // This id belongs to the entry that was restored above, so the server answers 404, and the
    // failure shows in errorMessage rather than finderMessage.
    store.restoreFromTrash({trash[1].id});  // gone for good
    QVERIFY(h.idle(store));
    QVERIFY2(store.errorMessage().contains(QStringLiteral("404")), qPrintable(store.errorMessage()));
  }

  // Two puts to one key leave an earlier version: the current one is "two!" (4 bytes) and the
  // earlier one is "one" (3 bytes).
  void anEarlierVersionBecomesCurrentAgain() {
    put("admin/notes.txt", "one");
    put("admin/notes.txt", "two!");
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    const RemoteObject notes = *find(store.objects(), QStringLiteral("admin/notes.txt"));
    QCOMPARE(notes.size, quint64{4});
    store.loadVersions(notes);
    QVERIFY(h.idle(store));
    QCOMPARE(store.versionsKey(), QStringLiteral("admin/notes.txt"));
    // The list holds only the earlier version and not the current one.
    QCOMPARE(store.versions().size(), 1);
    QCOMPARE(store.versions()[0].size, quint64{3});

    // After the restore the 3-byte version is current and the 4-byte one takes its place in the
    // list, which still holds exactly one entry.
    store.restoreVersion(notes, store.versions()[0].id);
    QVERIFY(h.idle(store));
    QCOMPARE(store.finderMessage(), QStringLiteral("Versione precedente di “notes.txt” ripristinata."));
    QCOMPARE(find(store.objects(), QStringLiteral("admin/notes.txt"))->size, quint64{3});
    QCOMPARE(store.versions().size(), 1);
    QCOMPARE(store.versions()[0].size, quint64{4});  // the replaced current one
  }

  void liveLinksAreListedAndRevoked() {
    put("admin/docs/report.pdf", "pdf");
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    store.createLink(*find(store.objects(), QStringLiteral("admin/docs/report.pdf")));
    QVERIFY(h.idle(store));
    store.loadLinks();
    QVERIFY(h.idle(store));
    QCOMPARE(store.links().size(), 1);
    const LinkRecord link = store.links()[0];
    QCOMPARE(link.name, QStringLiteral("report.pdf"));
    // The listed link and the link that createLink returned agree on the expiry.
    QCOMPARE(link.expiresAt, store.createdLink()->expiresAt);
    // createdAt is expected to be exactly one LINK_TTL_SECS before expiresAt.
    QCOMPARE(link.createdAt, link.expiresAt - qint64{Store::LINK_TTL_SECS});
    QCOMPARE(link.downloads, quint64{0});

    // A link is revoked by its ref, not by the object's key.
    store.revokeLink(link.ref);
    QVERIFY(h.idle(store));
    QCOMPARE(store.finderMessage(), QStringLiteral("Link a “report.pdf” revocato."));
    QVERIFY(store.links().isEmpty());
  }

  // The files get mtimes base..base+51, and the 50 newest run from f/51 down to f/2, which drops
  // f/0 and f/1; by key string order "admin/f/9" would lead instead, so this checks ordering by
  // time.
  void recentFilesAreTheFiftyNewest() {
    const qint64 base = 1'700'000'000;
    for (int i = 0; i < 52; ++i) put("admin/f/" + std::to_string(i), "x", base + i);
    // A folder marker uploaded now would be newer than every f/ file, so the front being f/51
    // shows that markers are left out.
    put("admin/marker/", "");
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    const QStringList recent = keysOf(store.recentFiles());
    QCOMPARE(recent.size(), 50);
    QCOMPARE(recent.front(), QStringLiteral("admin/f/51"));
    QCOMPARE(recent.back(), QStringLiteral("admin/f/2"));
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::StoreTrashTest)
#include "store_trash_test.moc"
