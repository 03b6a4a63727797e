// The Store's sharing and publishing against a real reference server: share links for a file
// and for a folder's files, folders published as S3 buckets and withdrawn, the transfer page.
#include "desktop/state/store.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>

#include "desktop/kit/keychain.h"
#include "tests/desktop/state/store_harness.h"

namespace kelvo {

// Every test gets a fresh server, an administrator connection for preparing objects and a new
// local folder; cleanup drops the connection, clears the stored token and stops the server.
class StoreSharingTest : public QObject {
  Q_OBJECT

 private:
  StoreHarness h;
  // Optional so that each init can emplace a new temporary folder, the previous one being deleted
  // in the process.
  std::optional<QTemporaryDir> local;
  KelvoConnection::Ptr admin;

  // put stores a one-byte file under `key` through the administrator's own connection.
  void put(const std::string& key) {
    // One scratch file is rewritten for every key, so each stored object is the single byte "x".
    const QString path = local->filePath(QStringLiteral("x.bin"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write("x") == 1);
    f.close();
    auto stored = net::block_on(admin->put_file(path.toStdString(), key, nullptr));
    // The error message is only read when storing failed.
    QVERIFY2(stored.has_value(), stored ? "" : stored.error().message.c_str());
  }

  static const QRegularExpression& linkPattern() {
    // A link is https on a fixed host, then /l/ and 32 lowercase hexadecimal digits.
    static const QRegularExpression pattern(QStringLiteral("^https://drive\\.kelvo\\.ch/l/[0-9a-f]{32}$"));
    return pattern;
  }

 private slots:
  void initTestCase() {
    if (!h.isolate()) QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
  }

  void init() {
    h.start();
    local.emplace();
    // Connected after start, since the server is created there.
    admin = h.connectAdmin();
    QVERIFY(admin);
  }

  void cleanup() {
    admin.reset();
    Keychain::saveToken(QString(), h.address());
    h.server.reset();
  }

  // --- links ---

  void aLinkForOneFile() {
    put("admin/docs/report.pdf");
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QSignalSpy linkChanged(&store, &Store::createdLinkChanged);
    // Taken before the request so the expiry can be bounded from below.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    store.createLink(RemoteObject{QStringLiteral("admin/docs/report.pdf"), 1, 0});
    QVERIFY(h.idle(store));

    QVERIFY(store.createdLink().has_value());
    const CreatedLink link = *store.createdLink();
    QCOMPARE(link.name, QStringLiteral("report.pdf"));
    QVERIFY2(linkPattern().match(link.url).hasMatch(), qPrintable(link.url));
    // 604800 seconds is seven days; the 60 seconds above it cover the time the request took.
    QVERIFY(link.expiresAt >= now + 604800 && link.expiresAt <= now + 604800 + 60);
    QVERIFY(!link.id.isNull());
    // A successful link is copied to the clipboard once and announced by exactly one
    // createdLinkChanged.
    QCOMPARE(h.desktop->copied, QStringList{link.url});
    QCOMPARE(linkChanged.count(), 1);

    store.createLink(RemoteObject{QStringLiteral("admin/docs/report.pdf"), 1, 0});
    QVERIFY(h.idle(store));
    // Asking again for the same file makes a new record with a new id and URL.
    QVERIFY(store.createdLink()->id != link.id);  // every link is a new record
    QVERIFY(store.createdLink()->url != link.url);
  }

  void aFailedLinkIsReportedAndCopiesNothing() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    store.createLink(RemoteObject{QStringLiteral("admin/missing.txt"), 1, 0});
    QVERIFY(h.idle(store));
    // The server's refusal reaches errorMessage after the action's prefix; no link is kept and
    // nothing is copied.
    QVERIFY2(store.errorMessage().startsWith(QStringLiteral("Crea link: ")) &&
                 store.errorMessage().contains(QStringLiteral("server error 404: no such key")),
             qPrintable(store.errorMessage()));
    QVERIFY(!store.createdLink().has_value());
    QVERIFY(h.desktop->copied.isEmpty());
  }

  void sharingAFolder_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("notice");
    // trip holds three files directly, a subfolder with one file and an empty folder marker; only
    // the three direct files are shared.
    QTest::addRow("three files, a subfolder and a marker: the three files")
        << "trip" << QStringList{"a.jpg", "b.jpg", "c.txt"} << "🔗 3 link copiati negli appunti — scadono tra 7 giorni";
    // albums holds only a subfolder, so there is nothing to share and a notice says so.
    QTest::addRow("only subfolders: nothing to share")
        << "albums" << QStringList{} << "Nessun file da condividere in albums.";
  }

  void sharingAFolder() {
    QFETCH(QString, folder);
    QFETCH(QStringList, names);
    QFETCH(QString, notice);
    // tripx shares its first four letters with trip, so its file checks that the folder is matched
    // as a whole name, not as a text prefix.
    for (const char* key : {"admin/trip/a.jpg", "admin/trip/b.jpg", "admin/trip/c.txt", "admin/trip/sub/d.jpg",
                            "admin/albums/2024/e.jpg", "admin/tripx/f.jpg"}) {
      put(key);
    }
    // The empty folder is created as a marker object inside trip.
    QVERIFY(net::block_on(admin->create_folder("admin/trip/empty")).has_value());
    Store store(h.setup());
    QVERIFY(h.signIn(store));

    store.shareFolder(folder);
    QVERIFY(h.idle(store));
    // Both outcomes are reported through finderMessage, and errorMessage stays null.
    QCOMPARE(store.finderMessage(), notice);
    QVERIFY(store.errorMessage().isNull());
    if (names.isEmpty()) {
      QVERIFY(h.desktop->copied.isEmpty());
      return;
    }
    QCOMPARE(h.desktop->copied.size(), 1);
    // All links go to the clipboard as one text, one "name: url" line per file, in name order.
    const QStringList lines = h.desktop->copied.first().split(u'\n');
    QCOMPARE(lines.size(), names.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
      QVERIFY2(lines[i].startsWith(names[i] + QStringLiteral(": ")), qPrintable(lines[i]));
      // sliced skips the name and the two characters of ": " to leave only the URL.
      QVERIFY(linkPattern().match(lines[i].sliced(names[i].size() + 2)).hasMatch());
    }
  }

  void sharingAFolderThatCannotBeListedCopiesNothing() {
    put("admin/trip/a.jpg");
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    // Stopped after sign-in, so the folder cannot be listed; the harness's one-second handshake
    // timeout keeps the failure quick.
    h.server->stop();
    store.shareFolder(QStringLiteral("trip"));
    QVERIFY(h.idle(store));
    QVERIFY(!store.errorMessage().isEmpty());
    QVERIFY(store.finderMessage().isNull());
    QVERIFY(h.desktop->copied.isEmpty());
  }

  // --- buckets ---

  void publishingAndWithdrawingFolders() {
    // One folder published before the sign-in: the activation loads it.
    QVERIFY(net::block_on(admin->bind_bucket("old", "oldbucket")).has_value());
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QCOMPARE(store.bindings(), (QMap<QString, QString>{{"old", "oldbucket"}}));

    QSignalSpy bindingsChanged(&store, &Store::bindingsChanged);
    // The bucket name is trimmed and lowercased: " \tMyBucket " becomes "mybucket".
    store.bindFolder(QStringLiteral("docs"), QStringLiteral(" \tMyBucket "));
    QVERIFY(h.idle(store));
    QVERIFY2(store.errorMessage().isNull(), qPrintable(store.errorMessage()));
    QCOMPARE(store.bindings(), (QMap<QString, QString>{{"docs", "mybucket"}, {"old", "oldbucket"}}));
    QCOMPARE(bindingsChanged.count(), 1);
    QCOMPARE(store.bindingFor(QStringLiteral("docs")), QStringLiteral("mybucket"));
    QVERIFY(store.bindingFor(QStringLiteral("other")).isNull());
    // The bucket's endpoint is copied to the clipboard on success.
    QCOMPARE(h.desktop->copied, QStringList{"https://mybucket.s3.kelvo.ch"});
    QCOMPARE(store.finderMessage(), QStringLiteral("📦 docs è ora il bucket S3 “mybucket” — endpoint copiato"));

    // Inside a subfolder, with no name: the server chooses one; the folder is relative to the root.
    store.setCurrentPrefix(QStringLiteral("admin/docs/"));
    store.bindFolder(QStringLiteral("inner"), QString());
    QVERIFY(h.idle(store));
    const QString chosen = store.bindings().value(QStringLiteral("docs/inner"));
    // A name chosen by the server is a lowercase letter followed by 11 lowercase letters or
    // digits.
    QVERIFY2(QRegularExpression(QStringLiteral("^[a-z][a-z0-9]{11}$")).match(chosen).hasMatch(), qPrintable(chosen));
    QCOMPARE(store.bindingFor(QStringLiteral("inner")), chosen);
    QCOMPARE(h.desktop->copied.last(), QStringLiteral("https://") + chosen + QStringLiteral(".s3.kelvo.ch"));
    QCOMPARE(store.finderMessage(),
             QStringLiteral("📦 inner è ora il bucket S3 “") + chosen + QStringLiteral("” — endpoint copiato"));

    // Withdrawing one that is not published does nothing at all.
    store.setCurrentPrefix(QStringLiteral("admin/"));
    const QString before = store.finderMessage();
    // At the root, inner is not bound, only docs/inner is, so no task is started and the message
    // is unchanged; checked at once, with no wait.
    store.unbindFolder(QStringLiteral("inner"));
    QCOMPARE(store.tasksInFlight(), 0);
    QCOMPARE(store.finderMessage(), before);

    store.unbindFolder(QStringLiteral("docs"));
    QVERIFY(h.idle(store));
    QCOMPARE(store.finderMessage(), QStringLiteral("Bucket “mybucket” scollegato — la cartella e i file restano."));
    // Withdrawing one binding leaves the others in place.
    QCOMPARE(store.bindings(), (QMap<QString, QString>{{"docs/inner", chosen}, {"old", "oldbucket"}}));
    QVERIFY(store.errorMessage().isNull());
  }

  void aServerThatAnnouncesItsDomainsIsReachedThere() {
    // The old connection and server go first so that start can run a server announcing its own
    // domains.
    admin.reset();
    h.server.reset();
    h.start({.announced = {"pages=transfer.localhost:8443", "s3=s3.localhost:8443"}});
    admin = h.connectAdmin();
    Store store(h.setup());
    // Signed out: the built-in domain.
    QCOMPARE(store.pageHostSuffix(), QStringLiteral(".transfer.kelvo.ch"));
    QVERIFY(h.signIn(store));
    QCOMPARE(store.pageHostSuffix(), QStringLiteral(".transfer.localhost:8443"));
    QCOMPARE(store.pageAddress(QStringLiteral("anna")), QStringLiteral("https://anna.transfer.localhost:8443"));
    QCOMPARE(store.s3EndpointDomain(), QStringLiteral("s3.localhost:8443"));
    // The copied endpoint uses the domain the server announced.
    store.bindFolder(QStringLiteral("docs"), QStringLiteral("annunciato"));
    QVERIFY(h.idle(store));
    QCOMPARE(h.desktop->copied.last(), QStringLiteral("https://annunciato.s3.localhost:8443"));
  }

  void aTakenBucketNameIsReported() {
    QVERIFY(net::block_on(admin->bind_bucket("old", "taken")).has_value());
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    // "Taken" lowercases to a name already bound, so the server refuses it with 409; bindings stay
    // as loaded and nothing is copied.
    store.bindFolder(QStringLiteral("docs"), QStringLiteral("Taken"));
    QVERIFY(h.idle(store));
    QVERIFY2(store.errorMessage().contains(QStringLiteral("server error 409")), qPrintable(store.errorMessage()));
    QCOMPARE(store.bindings(), (QMap<QString, QString>{{"old", "taken"}}));
    QVERIFY(h.desktop->copied.isEmpty());
  }

  // --- the transfer page ---

  void thePageIsSavedAndLoadedBack() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    // A page never saved loads as the default PageConfig.
    QCOMPARE(QCoro::waitFor(store.loadPage()), PageConfig{});

    // savePage gives nullopt on success and an error text otherwise.
    const std::optional<QString> saved =
        QCoro::waitFor(store.savePage({QStringLiteral(" \tAnna "), QStringLiteral(" Le mie foto "), 3}));
    QVERIFY2(!saved.has_value(), saved ? qPrintable(*saved) : "");
    // The handle is trimmed and lowercased while the title is stored as given, spaces included.
    QCOMPARE(QCoro::waitFor(store.loadPage()), (PageConfig{"anna", " Le mie foto ", 3}));

    // The views' forms: the page property, and the save's text by signal.
    QSignalSpy pageChanged(&store, &Store::pageChanged);
    // fetchPage and submitPage report through pageChanged and pageSaveFinished rather than
    // returning their results.
    store.fetchPage();
    QVERIFY(pageChanged.wait());
    QCOMPARE(store.page(), (PageConfig{"anna", " Le mie foto ", 3}));
    QSignalSpy saveFinished(&store, &Store::pageSaveFinished);
    // A handle with spaces is refused by the server; the refusal text arrives as the signal's
    // argument.
    store.submitPage(QStringLiteral("not a handle"), QStringLiteral("t"), 1);
    QVERIFY(saveFinished.wait());
    const QString refusal = saveFinished.first().first().toString();
    QVERIFY2(refusal.contains(QStringLiteral("server error 400")), qPrintable(refusal));
    store.submitPage(QStringLiteral("anna2"), QStringLiteral("t"), 1);
    QVERIFY(saveFinished.wait());
    // A successful submit emits a null text.
    QVERIFY(saveFinished.last().first().toString().isNull());

    // Page saves, even refused ones, touch neither errorMessage nor finderMessage.
    QVERIFY(store.errorMessage().isNull());
    QVERIFY(store.finderMessage().isNull());
  }

  void signedOutNothingIsSent() {
    Store store(h.setup());
    // Signed out, savePage answers at once with a fixed text and no request.
    QCOMPARE(QCoro::waitFor(store.savePage({QStringLiteral("anna"), QString(), 0})),
             std::optional<QString>("non connesso"));
    QCOMPARE(QCoro::waitFor(store.loadPage()), PageConfig{});
    store.createLink(RemoteObject{QStringLiteral("admin/a"), 1, 0});
    store.shareFolder(QStringLiteral("a"));
    store.bindFolder(QStringLiteral("a"), QStringLiteral("b"));
    store.loadBindings();
    // Every action here returns without starting a task, setting an error or copying anything.
    QCOMPARE(store.tasksInFlight(), 0);
    QVERIFY(store.errorMessage().isNull());
    QVERIFY(h.desktop->copied.isEmpty());
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::StoreSharingTest)
#include "store_sharing_test.moc"
