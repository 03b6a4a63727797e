// The Store against a real reference server and the real Secret Service: start-up, sign-in and
// recovery, the remote tree and its mutations, uploads and downloads, polling.
#include "desktop/state/store.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/kit/keychain.h"
#include "desktop/state/photo_hash.h"
#include "tests/desktop/state/store_harness.h"

namespace kelvo {
namespace {

// Keeps the listing's order, so a comparison with a QStringList also checks the order in which the
// Store holds its objects.
QStringList keysOf(const QList<RemoteObject>& objects) {
  QStringList keys;
  for (const RemoteObject& o : objects) keys.append(o.key);
  return keys;
}

// FifoRelease lets an upload blocked on opening a named pipe go on, even when a test fails early.
class FifoRelease {
 public:
  explicit FifoRelease(QString path) : path_(std::move(path)) {}
  // Releasing in the destructor covers every way out of the test, including the return that a
  // failed QVERIFY makes.
  ~FifoRelease() { release(); }
  // release opens the pipe for writing, which lets a reader waiting in open() through, and closes
  // it: the reader sees an empty file. Without a reader yet, it waits a little for one.
  void release() {
    // The flag is set before any attempt, so a second call does nothing, even when every attempt
    // of the first one failed. This includes the destructor's call after an explicit release.
    if (released_) return;
    released_ = true;
    // A non-blocking write-only open of a FIFO fails while no reader has it open. It is retried up
    // to 100 times, 50 ms apart, which gives the upload about five seconds to reach its own
    // open().
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      // qWait runs the event loop, so the Store's upload can get to opening the pipe between
      // attempts.
      QTest::qWait(50);
    }
  }

 private:
  QString path_;
  bool released_ = false;
};

}  // namespace

// Each test gets a fresh reference server and a fresh local folder from init(). cleanup() drops
// the stored token and the server. Tests with a _data companion run once per row.
class StoreTest : public QObject {
  Q_OBJECT

 private:
  StoreHarness h;
  // It is optional so that init() can replace it with emplace(). That destroys the previous test's
  // QTemporaryDir, which removes its files.
  std::optional<QTemporaryDir> local;  // local files to upload and download

  QString localPath(const QString& relative) const { return local->filePath(relative); }

  QString writeLocal(const QString& relative, const QByteArray& bytes) const {
    return writeLocalFile(local->path(), relative, bytes);
  }

  // putDirectly stores `bytes` under `key` through a connection of its own.
  void putDirectly(const KelvoConnection::Ptr& c, const std::string& key, const QByteArray& bytes = "x") {
    // Every call reuses the same local file. This is harmless because the put has finished before
    // the next call writes it again.
    const QString path = writeLocal(QStringLiteral("direct.bin"), bytes);
    // block_on waits on this thread, so the object is on the server before the caller goes on.
    auto put = net::block_on(c->put_file(path.toStdString(), key, nullptr));
    // A failing QVERIFY2 returns only from this helper; the calling test carries on.
    QVERIFY2(put.has_value(), put ? "" : put.error().message.c_str());
  }

  // refreshed runs one refresh to its end.
  static bool refreshed(Store& store) {
    // The task that refresh returns is not awaited here. The result is whatever idle() reports
    // once the Store has no work left.
    store.refresh();
    return StoreHarness::idle(store);
  }

 private slots:
  void initTestCase() {
    // The Keychain calls in every test need a Secret Service, so without one the whole case is
    // skipped rather than failing test by test.
    if (!h.isolate()) QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
  }

  void init() {
    h.start();
    local.emplace();
  }

  void cleanup() {
    // Overwrites the token this test may have stored for the harness address, so the next test's
    // Store does not start up signed in.
    Keychain::saveToken(QString(), h.address());
    // Drops the reference server; the next init() starts a new one.
    h.server.reset();
  }

  // --- start-up and session ---

  void startUp_data() {
    // Which token the keychain holds before the Store is built.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("tokenKept");
    QTest::addRow("no stored token: sign-in screen, never busy") << "none" << false << false;
    QTest::addRow("a token the server rejects: deleted, no message") << "rejected" << false << false;
    QTest::addRow("a valid token: signed in again") << "valid" << true << true;
  }

  void startUp() {
    QFETCH(QString, stored);
    QFETCH(bool, signedIn);
    QFETCH(bool, tokenKept);
    // A valid token is obtained by signing the admin in through a separate connection.
    if (stored == "valid") {
      const KelvoConnection::Ptr c = h.connectAdmin();
      QVERIFY(c);
      Keychain::saveToken(QString::fromStdString(c->granted_token().value()), h.address());
    } else if (stored == "rejected") {
      Keychain::saveToken(QStringLiteral("not-a-token"), h.address());
    }
    // The drive reports itself registered in every row, which is why finderEnabled holds whether
    // or not the sign-in succeeds.
    h.domain->registered = true;

    Store store(h.setup());
    // The Store is busy straight after construction only when there was a stored token to try.
    QCOMPARE(store.busy(), stored != "none");
    // The spy is made after construction, so it sees only the end of the attempt: one change, back
    // to not busy.
    QSignalSpy busy(&store, &Store::busyChanged);
    QVERIFY(h.idle(store));
    QCOMPARE(store.busy(), false);
    // With no token the Store never went busy, so the spy sees no change at all.
    QCOMPARE(busy.count(), stored == "none" ? 0 : 1);
    QCOMPARE(store.isConnected(), signedIn);
    QCOMPARE(Keychain::loadToken(h.address()).has_value(), tokenKept);
    QVERIFY(store.errorMessage().isNull());
    QVERIFY(h.domain->lookups >= 1);
    QVERIFY(store.finderEnabled());
    if (signedIn) {
      QCOMPARE(store.identity(), QStringLiteral("admin@example.org"));
      QCOMPARE(store.home(), QStringLiteral("admin"));
      QCOMPARE(store.currentPrefix(), QStringLiteral("admin/"));
      QVERIFY(store.pollTimer() != nullptr);
      // The drive is reimported once, only after a sign-in.
      QCOMPARE(h.domain->reimports, 1);
    } else {
      QVERIFY(store.pollTimer() == nullptr);
      QCOMPARE(h.domain->reimports, 0);
    }
  }

  void friendly_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("shown");
    const QString wrong = QStringLiteral("Email o password non corretti.");
    // The three rows cover a 401 anywhere in the text, "invalid" in any case, and a text that is
    // passed through unchanged.
    QTest::addRow("401") << "KelvoKit.KelvoError.Server(message: \"server error 401: bad credentials\")" << wrong;
    QTest::addRow("invalid, any case") << "token INVALID" << wrong;
    QTest::addRow("anything else as it is") << "connection failed: timeout"
                                            << "connection failed: timeout";
  }

  void friendly() {
    QFETCH(QString, description);
    QFETCH(QString, shown);
    QCOMPARE(Store::friendly(description), shown);
  }

  void loginFailures_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("message");  // the text shown, or how it starts
    const QString wrong = QStringLiteral("Email o password non corretti.");
    QTest::addRow("wrong password") << "admin@example.org"
                                    << "not-it"
                                    << "" << wrong;
    QTest::addRow("unknown e-mail") << "nobody@example.org"
                                    << "whatever"
                                    << "" << wrong;
    // Nothing listens on port 1, so the connection fails. Only the start of the message is fixed;
    // the rest depends on the system.
    QTest::addRow("no answer: the error's own message") << "admin@example.org"
                                                        << "admin-password"
                                                        << "127.0.0.1:1"
                                                        << "connection failed: ";
    // The resolver's text for a server without a port says "invalid": read as wrong credentials.
    QTest::addRow("no port") << "admin@example.org"
                             << "admin-password"
                             << "localhost" << wrong;
  }

  void loginFailures() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, server);
    QFETCH(QString, message);
    Store store(h.setup());
    // An empty server cell keeps the harness's own address.
    if (!server.isEmpty()) store.setServer(server);
    store.setEmail(email);
    store.setPassword(password);
    QSignalSpy errors(&store, &Store::errorMessageChanged);
    store.login();
    QVERIFY(store.busy());
    QVERIFY(h.idle(store));
    // startsWith lets a row give either the whole text or just its beginning.
    QVERIFY2(store.errorMessage().startsWith(message), qPrintable(store.errorMessage()));
    // Two changes: login clears the error when it starts and sets it when it fails.
    QCOMPARE(errors.count(), 2);  // cleared, then set
    // After a failure the typed password stays in the field; compare the sign-in test, where
    // success clears it.
    QCOMPARE(store.password(), password);
    QVERIFY(!store.busy());
    QVERIFY(!store.isConnected());
    // The lookup uses the server that was tried, so nothing was stored for it.
    QVERIFY(!Keychain::loadToken(store.server()).has_value());
  }

  // The server field shows what the user left in it: the default only while nothing was ever
  // saved, an empty field once cleared (programs without a field still get the default). Signing
  // in without a server says so instead of reading as wrong credentials.
  void aClearedServerStaysEmpty() {
    // Removing the saved key makes this start-up the case where nothing was ever saved.
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kelvo"), QStringLiteral("Kelvo Drive"))
        .remove(QStringLiteral("server"));
    Store store(h.setup());
    QCOMPARE(store.server(), defaultServer());
    store.setServer(QString());
    QCOMPARE(store.server(), QString());
    QCOMPARE(persistedServer(), defaultServer());
    store.setEmail(QString::fromStdString(h.server->admin_email));
    store.setPassword(QString::fromStdString(h.server->admin_password));
    store.login();
    // Not busy right after login: the missing server is caught before any request goes out.
    QVERIFY(!store.busy());
    QCOMPARE(store.errorMessage(), QStringLiteral("Indica il server a cui accedere (host:porta)."));
    QVERIFY(!store.isConnected());
    // Once a value is set again, the field shows it.
    store.setServer(h.address());
    QCOMPARE(store.server(), h.address());
  }

  void loginActivatesTheSession() {
    h.domain->registered = true;
    Store store(h.setup());
    QSignalSpy busy(&store, &Store::busyChanged);
    QSignalSpy connection(&store, &Store::connectionChanged);
    QSignalSpy password(&store, &Store::passwordChanged);
    QVERIFY(h.signIn(store));
    // Two busy changes: on when login starts, off when it ends.
    QCOMPARE(busy.count(), 2);
    QCOMPARE(connection.count(), 1);
    QCOMPARE(password.count(), 2);  // typed, then cleared
    QCOMPARE(store.password(), QString());
    QVERIFY(store.errorMessage().isNull());
    QCOMPARE(store.identity(), QStringLiteral("admin@example.org"));
    QCOMPARE(store.homePrefix(), QStringLiteral("admin/"));
    QCOMPARE(store.currentPrefix(), QStringLiteral("admin/"));
    QVERIFY(store.isAdmin());
    const QString token = QString::fromStdString(store.connection()->granted_token().value());
    QCOMPARE(Keychain::loadToken(h.address()), std::optional(token));
    // The address and token are also written to the drive's configuration, next to the keychain
    // entry.
    QCOMPARE(DriveConfig::load(), std::optional(DriveConfig{h.address(), token}));
    QCOMPARE(h.domain->reimports, 1);
    QVERIFY(store.finderEnabled());
  }

  void theDrivesBacklogIsShownAndARemovalSaysWhatIsLeft() {
    h.domain->registered = true;
    // The drive reports three files still waiting and the last failure it had.
    h.domain->waiting = DriveBacklog{3, QStringLiteral("docs/a.txt: connection lost")};
    h.domain->removalNotice = QStringLiteral("1 file restano da caricare: partiranno al prossimo avvio di Kelvo Drive");
    Store store(h.setup());
    QSignalSpy backlog(&store, &Store::driveBacklogChanged);
    store.refreshDriveBacklog();
    // QTRY because the backlog arrives asynchronously.
    QTRY_COMPARE(backlog.count(), 1);
    QCOMPARE(store.driveBacklog(), 3);
    QCOMPARE(store.driveFailure(), QStringLiteral("docs/a.txt: connection lost"));
    QStringList shown;
    // Every message is collected as it appears, so the waiting message is still recorded after the
    // removal notice replaces it.
    QObject::connect(&store, &Store::finderMessageChanged, &store, [&] { shown << store.finderMessage(); });
    store.disableFinder();
    QTRY_VERIFY(!store.finderEnabled());
    // The first message takes its count, 3, from the backlog; the second is the drive's own
    // notice, unchanged.
    QCOMPARE(shown, (QStringList{QStringLiteral("Attendo il caricamento di 3 file prima di rimuovere Kelvo Drive…"),
                                 h.domain->removalNotice}));
  }

  void recovery_data() {
    QTest::addColumn<bool>("image");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("notice");
    // The file is rejected locally, which is why the server can point at a dead port in this row.
    QTest::addRow("not an image: no sign-in attempt") << false << "Immagine non leggibile."
                                                      << "";
    QTest::addRow("the registered photo")
        << true << ""
        << "Sei dentro con la foto di recupero — imposta una nuova password da ⋯ → Cambia password.";
  }

  void recovery() {
    QFETCH(bool, image);
    QFETCH(QString, error);
    QFETCH(QString, notice);
    const QString photo = QStringLiteral(KELVO_TEST_DATA "/photo_40x30.png");
    // The hash is computed the same way the Store computes it and registered for the admin, so
    // choosing this photo is a match.
    const std::optional<QString> hash = PhotoHash::perceptualHex(photo);
    QVERIFY(hash);
    const KelvoConnection::Ptr admin = h.connectAdmin();
    QVERIFY(net::block_on(admin->set_recovery_photo(hash->toStdString())).has_value());
    // The failing row picks a text file instead of the photo.
    const QString chosen = image ? photo : writeLocal(QStringLiteral("notes.txt"), "not a picture");

    Store store(h.setup());
    if (!image) store.setServer(QStringLiteral("127.0.0.1:1"));  // a contacted server would fail otherwise
    store.setEmail(QStringLiteral("admin@example.org"));
    store.recoverWithPhoto(QUrl::fromLocalFile(chosen));
    // Busy at once in both rows; the image check happens inside the task.
    QVERIFY(store.busy());
    QVERIFY(h.idle(store));
    QVERIFY(!store.busy());
    QCOMPARE(store.isConnected(), image);
    QCOMPARE(store.errorMessage(), error);
    // A null message means no error. An empty expected string must come back null, not merely
    // empty.
    QCOMPARE(store.errorMessage().isNull(), error.isEmpty());
    QCOMPARE(store.finderMessage(), notice);
  }

  void disconnectKeepsTheRest() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    // One finished upload gives the sign-out a transfer and an object to clear.
    store.upload({QUrl::fromLocalFile(writeLocal(QStringLiteral("a.txt"), "a"))});
    QVERIFY(h.idle(store));
    QCOMPARE(store.transfers().size(), 1);
    QCOMPARE(store.objects().size(), 1);

    QSignalSpy connection(&store, &Store::connectionChanged);
    QSignalSpy identity(&store, &Store::identityChanged);
    QSignalSpy objects(&store, &Store::objectsChanged);
    QSignalSpy transfers(&store, &Store::transfersChanged);
    // disconnect() acts synchronously: the counts below are checked without waiting for idle.
    store.disconnect();
    QCOMPARE(connection.count(), 1);
    QCOMPARE(identity.count(), 1);
    QCOMPARE(objects.count(), 1);
    QCOMPARE(transfers.count(), 1);
    QVERIFY(!store.isConnected());
    QVERIFY(store.identity().isNull());
    QVERIFY(store.objects().isEmpty());
    QVERIFY(store.transfers().isEmpty());
    QVERIFY(store.pollTimer() == nullptr);
    // No QTimer child is left at all, not only the one that pollTimer() points to.
    QVERIFY(store.findChildren<QTimer*>().isEmpty());
    QVERIFY(!Keychain::loadToken(h.address()).has_value());
    QCOMPARE(store.home(), QStringLiteral("admin"));  // until the next sign-in replaces it
    QCOMPARE(store.currentPrefix(), QStringLiteral("admin/"));
  }

  void oneTimerAfterTwoSignIns() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    // A second sign-in on the same Store must replace the poll timer, not add another.
    QVERIFY(h.signIn(store));
    // findChildren searches recursively by default, so a timer parented anywhere below the Store
    // would be counted.
    const QList<QTimer*> timers = store.findChildren<QTimer*>();
    QCOMPARE(timers.size(), 1);
    QCOMPARE(static_cast<const QTimer*>(timers.front()), store.pollTimer());
    QVERIFY(store.pollTimer()->isActive());
    // 20 s is the interval when setup() is given none; pollingIsTheReconnectionLoop passes 200 ms.
    QCOMPARE(store.pollTimer()->interval(), 20'000);
  }

  // --- the remote tree ---

  void fieldsNotifyEveryAssignment() {
    Store store(h.setup());
    QSignalSpy email(&store, &Store::emailChanged);
    QSignalSpy prefix(&store, &Store::currentPrefixChanged);
    QSignalSpy tree(&store, &Store::treeChanged);
    store.setEmail(QStringLiteral("same"));
    // Setting the same value twice gives two signals: the setters do not compare with the old
    // value.
    store.setEmail(QStringLiteral("same"));
    // Changing the prefix notifies the tree as well as the prefix.
    store.setCurrentPrefix(QString());
    QCOMPARE(email.count(), 2);
    QCOMPARE(prefix.count(), 1);
    QCOMPARE(tree.count(), 1);
    QCOMPARE(store.quotaBytes(), 5'497'558'138'880ULL);

    QVERIFY(h.signIn(store));
    QSignalSpy objects(&store, &Store::objectsChanged);
    QSignalSpy markers(&store, &Store::explicitFoldersChanged);
    QSignalSpy errors(&store, &Store::errorMessageChanged);
    const int signalsBefore = h.domain->workingSetSignals;
    QVERIFY(refreshed(store));  // the same (empty) listing
    // A refresh assigns the objects, the markers and the error once each, even when nothing
    // differs.
    QCOMPARE(objects.count(), 1);
    QCOMPARE(markers.count(), 1);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(h.domain->workingSetSignals, signalsBefore);  // nothing changed: the drive is not told

    // A file made outside the Store appears only with the next refresh, and then the drive is told
    // once.
    putDirectly(h.connectAdmin(), "admin/new.txt");
    QVERIFY(refreshed(store));
    QCOMPARE(keysOf(store.objects()), QStringList{"admin/new.txt"});
    QCOMPARE(h.domain->workingSetSignals, signalsBefore + 1);
  }

  void signedOutEverythingIsIgnored() {
    Store store(h.setup());
    QSignalSpy objects(&store, &Store::objectsChanged);
    QSignalSpy transfers(&store, &Store::transfersChanged);
    // Every entry point is called while signed out.
    store.refresh();
    store.pollForChanges();
    store.createFolder(QStringLiteral("docs"));
    store.deleteFile(RemoteObject{QStringLiteral("admin/x"), 1, 1});
    store.upload({QUrl::fromLocalFile(writeLocal(QStringLiteral("a.txt"), "a"))});
    store.download(RemoteObject{QStringLiteral("admin/x"), 1, 1});
    store.loadBindings();
    // Checked straight away: none of these calls started a task.
    QCOMPARE(store.tasksInFlight(), 0);
    QVERIFY(h.idle(store));
    QCOMPARE(objects.count(), 0);
    QCOMPARE(transfers.count(), 0);
    // The download did not even ask where to save.
    QVERIFY(h.desktop->offered.isEmpty());
  }

  // A folder whose "é" the server keeps decomposed, with a marker spelt composed: one folder,
  // whose totals and marker time the composed spelling finds, and renaming it to that spelling
  // does nothing.
  void folderNamesSpeltOtherwise() {
    const KelvoConnection::Ptr admin = h.connectAdmin();
    // Two spellings of the same name that differ in their bytes: the accent as a separate
    // combining mark, and precomposed.
    const QString nfd = QString::fromUtf8("cafe\xcc\x81");
    const QString nfc = QString::fromUtf8("caf\xc3\xa9");
    putDirectly(admin, ("admin/" + nfd + "/menu.txt").toStdString());
    // The marker uses the precomposed spelling, while the file's key uses the decomposed one.
    QVERIFY(net::block_on(admin->create_folder(("admin/" + nfc).toStdString())).has_value());

    Store store(h.setup());
    QVERIFY(h.signIn(store));
    // Both spellings show up as one folder.
    QCOMPARE(store.currentFolders().size(), 1);
    const FolderInfo info = store.folderInfo(nfc);
    QCOMPARE(info.count, 1);
    // A folder's time is the later of its marker's time and its newest file's mtime.
    QCOMPARE(info.mtime, std::max(store.explicitFolders().first(), store.objects().first().mtime));
    // The padded name, once trimmed, is the folder's own name in the other spelling, so this call
    // and the next start nothing.
    store.renameFolder(nfd, QStringLiteral(" ") + nfc + QStringLiteral(" "));
    store.renameFolder(nfc, nfd);
    QCOMPARE(store.tasksInFlight(), 0);
  }

  void folderRenameAndDeleteOverManyKeys() {
    const KelvoConnection::Ptr admin = h.connectAdmin();
    QStringList docs;
    // Zero-padding gives f00 to f24. Those 25 files plus sub/deep.txt make 26 under docs, and
    // other.txt makes 27 objects; the empty folder is a marker, not an object.
    for (int i = 0; i < 25; ++i) docs.append(QStringLiteral("admin/docs/f%1.txt").arg(i, 2, 10, QChar(u'0')));
    docs.append(QStringLiteral("admin/docs/sub/deep.txt"));
    for (const QString& key : docs) putDirectly(admin, key.toStdString());
    putDirectly(admin, "admin/other.txt");
    QVERIFY(net::block_on(admin->create_folder("admin/docs/empty")).has_value());

    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QCOMPARE(store.objects().size(), 27);
    QCOMPARE(store.currentFolders(), QStringList{"docs"});
    // The count includes the file in the subfolder sub.
    QCOMPARE(store.folderInfo(QStringLiteral("docs")).count, 26);

    store.renameFolder(QStringLiteral("docs"), QStringLiteral(" docs\t"));  // the same name: nothing to do
    // A name containing a slash is refused.
    store.renameFolder(QStringLiteral("docs"), QStringLiteral("a/b"));
    // A name that is only whitespace is refused.
    store.createFolder(QStringLiteral(" \t"));
    // None of the three calls started a task.
    QCOMPARE(store.tasksInFlight(), 0);

    // Once trimmed, the name differs from "docs" only in case. That counts as a real rename,
    // unlike the padded "docs" above.
    store.renameFolder(QStringLiteral("docs"), QStringLiteral(" Docs "));
    QVERIFY(h.idle(store));
    QVERIFY(store.errorMessage().isNull());
    QStringList renamed = docs;
    // Every key moves, including sub/deep.txt, and so does the empty folder's marker.
    renamed.replaceInStrings(QStringLiteral("admin/docs/"), QStringLiteral("admin/Docs/"));
    QStringList keys = keysOf(store.objects());
    keys.sort();
    renamed.append(QStringLiteral("admin/other.txt"));
    renamed.sort();
    QCOMPARE(keys, renamed);
    QCOMPARE(store.explicitFolders().keys(), QStringList{"admin/Docs/empty"});
    QCOMPARE(store.currentFolders(), QStringList{"Docs"});

    // deleteFolder takes a name relative to the current prefix, so the prefix is set to the
    // account's root first.
    store.setCurrentPrefix(QStringLiteral("admin/"));
    store.deleteFolder(QStringLiteral("Docs"));
    QVERIFY(h.idle(store));
    QCOMPARE(keysOf(store.objects()), QStringList{"admin/other.txt"});
    QVERIFY(store.explicitFolders().isEmpty());

    // File names are trimmed like folder names.
    store.renameFile(store.objects().front(), QStringLiteral(" new.txt "));
    QVERIFY(h.idle(store));
    QCOMPARE(keysOf(store.objects()), QStringList{"admin/new.txt"});
    store.createFolder(QStringLiteral("  Made\t"));
    QVERIFY(h.idle(store));
    QCOMPARE(store.explicitFolders().keys(), QStringList{"admin/Made"});
    store.deleteFile(store.objects().front());
    QVERIFY(h.idle(store));
    QVERIFY(store.objects().isEmpty());
  }

  void aFailedMutationReportsAndSkipsTheRefresh() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QSignalSpy objects(&store, &Store::objectsChanged);
    // No object has this key, so the server answers 404.
    store.deleteFile(RemoteObject{QStringLiteral("admin/ghost"), 1, 1});
    QVERIFY(h.idle(store));
    QVERIFY2(store.errorMessage().startsWith("server error 404: "), qPrintable(store.errorMessage()));
    // After a failed mutation there is no refresh, so the objects are not reassigned.
    QCOMPARE(objects.count(), 0);
    QVERIFY(refreshed(store));
    QVERIFY(store.errorMessage().isNull());  // the next successful refresh clears it
  }

  void refreshesAskedWhileOneRunsShareTheNextListing() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    const KelvoConnection::Ptr admin = h.connectAdmin();
    putDirectly(admin, "admin/before.txt");
    QSignalSpy objects(&store, &Store::objectsChanged);  // one assignment per listing installed
    QList<QStringList> seen;                             // what each caller sees once its refresh returns
    // Each call starts a coroutine that runs until its first suspension and then returns. The
    // loops below therefore launch callers without waiting for them.
    auto caller = [&]() -> QCoro::Task<> {
      co_await store.refresh();
      seen.append(keysOf(store.objects()));
    };
    // This call starts the listing that is then in flight.
    caller();  // the running refresh
    // Made while the first listing is still on its way: this thread blocks, so nothing of that
    // listing reaches the Store before the callers below have asked.
    putDirectly(admin, "admin/after.txt");
    constexpr int ASKED = 20;
    // All twenty ask while the first listing is in flight; they wait for a single later listing
    // instead of making one each.
    for (int i = 0; i < ASKED; ++i) caller();
    QVERIFY(h.idle(store));
    QCOMPARE(objects.count(), 2);  // the running listing and one more for all twenty
    // 21 entries: every caller returned, the first one included.
    QCOMPARE(seen.size(), ASKED + 1);
    const QStringList final{"admin/after.txt", "admin/before.txt"};
    QCOMPARE(keysOf(store.objects()), final);
    // seen[0] is not checked: the first listing may or may not include after.txt.
    for (int i = 1; i <= ASKED; ++i) QCOMPARE(seen[i], final);
  }

  void aSignOutLetsTheWaitingRefreshesGo() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    putDirectly(h.connectAdmin(), "admin/a.txt");
    int returned = 0;
    auto caller = [&]() -> QCoro::Task<> {
      co_await store.refresh();
      ++returned;
    };
    // Five refreshes are asked for, and they are still waiting when the sign-out comes.
    for (int i = 0; i < 5; ++i) caller();
    store.disconnect();
    QVERIFY(h.idle(store));
    // All five return instead of hanging.
    QCOMPARE(returned, 5);
    QVERIFY(store.objects().isEmpty());  // no listing of the old session came after the sign-out
  }

  // --- transfers ---

  void uploadOfADroppedFolderTree_data() {
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("base");
    QTest::addRow("inside a folder") << "admin/docs/"
                                     << "admin/docs/";
    // With no folder shown, the upload goes to the account's root.
    QTest::addRow("no folder shown: the account's root") << ""
                                                         << "admin/";
  }

  void uploadOfADroppedFolderTree() {
    QFETCH(QString, shown);
    QFETCH(QString, base);
    writeLocal(QStringLiteral("Photos/a.jpg"), QByteArray(5000, 'a'));
    // .DS_Store files are not uploaded, and a folder holding only such files leaves no marker
    // behind.
    writeLocal(QStringLiteral("Photos/.DS_Store"), "junk");
    writeLocal(QStringLiteral("Photos/OnlyJunk/.DS_Store"), "junk");
    // An empty folder becomes an explicit folder marker.
    QVERIFY(QDir().mkpath(localPath(QStringLiteral("Photos/Empty"))));
    // up points back at Photos. Following it would upload a.jpg again, so the single transfer
    // shows that the link is not followed.
    QVERIFY(QFile::link(localPath(QStringLiteral("Photos")), localPath(QStringLiteral("Photos/up"))));

    h.domain->registered = true;
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    store.setCurrentPrefix(shown);
    const int signalsBefore = h.domain->workingSetSignals;
    store.upload({QUrl::fromLocalFile(localPath(QStringLiteral("Photos")))});
    QVERIFY(h.idle(store));

    // A single transfer: a.jpg is the only file uploaded.
    QCOMPARE(store.transfers().size(), 1);
    const Transfer t = store.transfers().front();
    QCOMPARE(t.name, base + "Photos/a.jpg");
    QVERIFY(t.upload);
    QVERIFY(t.finished);
    QVERIFY(t.error.isNull());
    QCOMPARE(t.done, 5000u);
    QCOMPARE(t.total, 5000u);
    QCOMPARE(keysOf(store.objects()), QStringList{base + "Photos/a.jpg"});
    QCOMPARE(store.objects().front().size, 5000u);
    QCOMPARE(store.explicitFolders().keys(), QStringList{base + "Photos/Empty"});
    QVERIFY(h.domain->workingSetSignals > signalsBefore);
  }

  void progressReachesTheRecord() {
    const qint64 size = 9 * 1024 * 1024 + 5;  // three chunks
    QByteArray bytes(size, 0);
    for (qint64 i = 0; i < size; ++i) bytes[i] = char(i % 251);  // no two chunks alike
    const QString path = writeLocal(QStringLiteral("big.bin"), bytes);
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QList<quint64> seen;
    // Records the first transfer's progress at every change of the list.
    connect(&store, &Store::transfersChanged, this, [&] {
      if (!store.transfers().isEmpty()) seen.append(store.transfers().front().done);
    });
    store.upload({QUrl::fromLocalFile(path)});
    QVERIFY(h.idle(store));
    const Transfer t = store.transfers().front();
    QVERIFY(t.finished);
    QCOMPARE(t.done, quint64(size));
    QCOMPARE(t.total, quint64(size));
    QCOMPARE(seen.front(), 0u);  // the record appears before any progress
    QVERIFY2(seen.size() >= 4, "one update per chunk read, and the completion");
  }

  void clearFinishedTransfers() {
    const QString pipe = localPath(QStringLiteral("pipe"));
    // The upload's open() of this pipe blocks until a writer appears, so the first record stays
    // running.
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // Lets the blocked upload go on at scope end, if the test has not already done so.
    FifoRelease release(pipe);
    const QString file = writeLocal(QStringLiteral("ok.txt"), "fine");

    Store store(h.setup());
    QVERIFY(h.signIn(store));
    // One at a time, so the records come in this order.
    store.upload({QUrl::fromLocalFile(pipe)});  // waits until someone writes to the pipe
    QTRY_COMPARE(store.transfers().size(), 1);
    store.upload({QUrl::fromLocalFile(file)});
    QTRY_COMPARE(store.transfers().size(), 2);
    // A prefix outside the account: the server refuses the upload with 403.
    store.setCurrentPrefix(QStringLiteral("someone-else/"));
    store.upload({QUrl::fromLocalFile(file)});  // outside the account: refused
    // Waits up to 20 s for three records, the second finished and the third failed.
    QTRY_VERIFY_WITH_TIMEOUT(
        store.transfers().size() == 3 && store.transfers()[1].finished && !store.transfers()[2].error.isNull(), 20'000);
    const QList<Transfer> before = store.transfers();
    // The first record has neither finished nor failed: it is still running.
    QVERIFY(!before[0].finished && before[0].error.isNull());
    // The third record failed without being marked finished, yet clearing removes it too.
    QVERIFY(!before[2].finished);
    QVERIFY2(before[2].error.contains(QStringLiteral("server error 403")), qPrintable(before[2].error));

    QSignalSpy transfers(&store, &Store::transfersChanged);
    // Clearing keeps only the running record, with a single signal.
    store.clearFinishedTransfers();
    QCOMPARE(transfers.count(), 1);
    QCOMPARE(store.transfers(), QList<Transfer>{before[0]});

    // A writer opens the pipe and closes it, so the first upload reads an empty file and finishes.
    release.release();
    QVERIFY(h.idle(store));
    QVERIFY(store.transfers().front().finished);
  }

  void downloads_data() {
    QTest::addColumn<bool>("chosen");
    QTest::addRow("a place is chosen") << true;
    QTest::addRow("the choice is cancelled: nothing starts") << false;
    QTest::addRow("confirmed after signing out: nothing starts") << true;
  }

  void downloads() {
    QFETCH(bool, chosen);
    // The third row is told apart by its tag, because its chosen value is true like the first
    // row's.
    const bool signOutFirst = QByteArray(QTest::currentDataTag()).startsWith("confirmed after");
    putDirectly(h.connectAdmin(), "admin/docs/report.pdf", "the report");
    const QString target =
        localPath(QStringLiteral("saved/%1/report copy.pdf").arg(QString::fromLatin1(QTest::currentDataTag())));
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    // The save dialog returns this answer; when none is set, the choice counts as cancelled.
    if (chosen) h.desktop->saveAnswer = target;

    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QSignalSpy transfers(&store, &Store::transfersChanged);
    // whileAsking runs while the dialog is open, so the sign-out falls between the choice and the
    // start of the download.
    if (signOutFirst) h.desktop->whileAsking = [&store] { store.disconnect(); };
    store.download(store.objects().front());
    h.desktop->whileAsking = nullptr;
    QVERIFY(h.idle(store));
    // The dialog offers the last segment of the key as the name.
    QCOMPARE(h.desktop->offered, QStringList{"report.pdf"});
    if (!chosen || signOutFirst) {
      QVERIFY(!QFile::exists(target));
      if (!signOutFirst) QCOMPARE(transfers.count(), 0);  // signing out clears the list itself
      QVERIFY(store.transfers().isEmpty());
      return;
    }
    QCOMPARE(store.transfers().size(), 1);
    const Transfer t = store.transfers().front();
    QCOMPARE(t.name, QStringLiteral("admin/docs/report.pdf"));
    QVERIFY(!t.upload);
    QVERIFY(t.finished);
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("the report"));
  }

  // --- polling ---

  void pollCyclesDoNotPileUp() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QSignalSpy objects(&store, &Store::objectsChanged);
    store.pollForChanges();
    store.pollForChanges();  // the first is still waiting for the server: skipped
    QVERIFY(h.idle(store));
    // Only the first poll made a listing.
    QCOMPARE(objects.count(), 1);
    store.pollForChanges();  // the first has ended: runs
    QVERIFY(h.idle(store));
    QCOMPARE(objects.count(), 2);
  }

  void pollSignalsTheDriveWhenFilesChange_data() {
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("signalled");
    QTest::addRow("nothing changed") << true << "none" << 0;
    // A new marker changes no file: only the refresh's own signal reaches the drive.
    QTest::addRow("only a folder marker: the refresh's signal alone") << true << "marker" << 1;
    QTest::addRow("a file: the refresh's and the poll's") << true << "file" << 2;
    QTest::addRow("a file, drive not enabled: the refresh's alone") << false << "file" << 1;
  }

  void pollSignalsTheDriveWhenFilesChange() {
    QFETCH(bool, registered);
    QFETCH(QString, change);
    QFETCH(int, signalled);
    h.domain->registered = registered;
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QCOMPARE(store.finderEnabled(), registered);
    const KelvoConnection::Ptr admin = h.connectAdmin();
    if (change == "marker") QVERIFY(net::block_on(admin->create_folder("admin/m")).has_value());
    if (change == "file") putDirectly(admin, "admin/f.txt");
    // Counted after sign-in, so only the poll's effects are compared.
    const int before = h.domain->workingSetSignals;
    store.pollForChanges();
    QVERIFY(h.idle(store));
    QCOMPARE(h.domain->workingSetSignals - before, signalled);
  }

  void pollingIsTheReconnectionLoop() {
    // A 200 ms poll interval keeps the reconnection within the waits below.
    Store store(h.setup(std::chrono::milliseconds(200)));
    QVERIFY(h.signIn(store));
    const KelvoConnection::Ptr first = store.connection();

    h.server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!store.errorMessage().isNull(), 15'000);  // a cycle failed and said so

    h.server->restart();
    // Made after the restart, so it can only show up through a later poll.
    putDirectly(h.connectAdmin(), "admin/while-away.txt");
    QTRY_VERIFY_WITH_TIMEOUT(store.errorMessage().isNull() && !store.objects().isEmpty(), 15'000);
    // A new connection shows that the poll reconnected by itself.
    QVERIFY(store.connection() != first);
    QVERIFY(!store.connection()->is_closed());
    QCOMPARE(keysOf(store.objects()), QStringList{"admin/while-away.txt"});

    store.disconnect();
    QVERIFY(h.idle(store));
    QSignalSpy objects(&store, &Store::objectsChanged);
    QTest::qWait(600);  // three periods of the old timer
    QCOMPARE(objects.count(), 0);
    // No poll started after the sign-out.
    QCOMPARE(store.tasksInFlight(), 0);
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::StoreTest)
#include "store_test.moc"
