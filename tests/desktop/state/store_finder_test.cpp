// The Store and the real DriveDomain in a temporary home: the command-line options and their log
// lines, enabling and disabling the drive, and the extension's signals on its control socket.
#include "desktop/state/store.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <sys/stat.h>

#include "desktop/kit/keychain.h"
#include "desktop/state/drive_domain.h"
#include "tests/desktop/state/drive_listener.h"
#include "tests/desktop/state/store_harness.h"

namespace kelvo {

// Each test gets a fresh reference server from init and a real DriveDomain whose places lie in the
// isolated home; cleanup clears the stored token, the registration, the drive folder, the finder
// log and the shared configuration, so no test sees another's files.
class StoreFinderTest : public QObject {
  Q_OBJECT

 private:
  StoreHarness h;
  // drive is handed to every Store built by setup() in place of the harness's RecordingDomain, so
  // these Stores register and unregister through real files in the temporary home.
  std::shared_ptr<DriveDomain> drive;

  // Starts from the harness setup, swaps in the real drive and rebuilds the arguments with the
  // harness's first argument ahead of the options; for example setup({"--reset-finder"}) yields
  // {"kelvo-drive", "--reset-finder"}.
  StoreSetup setup(const QStringList& options = {}) const {
    StoreSetup s = h.setup();
    s.domain = drive;
    s.arguments = QStringList{QStringLiteral("kelvo-drive")} + options;
    return s;
  }

  // logPath is where the harness's Stores log.
  QString logPath;

  // logMessages is the finder log's messages, each line checked for its date and stripped of it.
  QStringList logMessages() const {
    // A missing log reads as no messages at all, which is what the tests expecting silence compare
    // against.
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Every line must start with a UTC timestamp such as 2000-01-01 12:00:00 +0000; a line without
    // one is kept with an UNDATED prefix, so a comparison fails visibly instead of silently losing
    // the line.
    static const QRegularExpression dated(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 (.*)$)"));
    QStringList messages;
    // SkipEmptyParts drops the empty piece after the final newline, so a log of two lines gives
    // two messages.
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
      const QRegularExpressionMatch m = dated.match(line);
      messages.append(m.hasMatch() ? m.captured(1) : QStringLiteral("UNDATED: ") + line);
    }
    return messages;
  }

  QByteArray bookmarks() const {
    // A missing bookmarks file gives empty bytes, so counting the drive's entry gives 0 rather
    // than an error.
    QFile file(drive->places().gtkBookmarks);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // The registration file's presence is the test's own view of the drive state, checked
  // independently of what the Store reports.
  bool registered() const { return QFileInfo::exists(drive->places().registration()); }

 private slots:
  void initTestCase() {
    if (!h.isolate()) QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
  }

  void init() {
    // A new server for each test; cleanup resets it, so the address and the stored token belong to
    // this test only.
    h.start();
    // The standard places, in the harness's home; the registration alone, without starting the
    // drive program (tests/drive starts it against a server).
    DrivePlaces places = DrivePlaces::standard();
    // Clearing the program keeps the registration but starts no drive process.
    places.program.clear();
    drive = std::make_shared<DriveDomain>(places);
    // Taken from the harness setup's finderLog, which points into the harness's scratch folder.
    logPath = setup().finderLog;
    // The folder for the shared configuration is made up front for the tests that enable the
    // drive.
    QVERIFY(QDir().mkpath(h.home + "/.kelvo"));
  }

  void cleanup() {
    Keychain::saveToken(QString(), h.address());
    // The server stops before the drive is removed; the removal's outcome is ignored because it
    // fails when nothing is registered.
    h.server.reset();
    (void)QCoro::waitFor(drive->remove());
    QDir(drive->places().driveFolder()).removeRecursively();
    QFile::remove(logPath);
    // Removing the shared configuration keeps the check at the end of onlyTheFirstOptionIsActedOn
    // true whatever order the tests run in.
    QFile::remove(DriveConfig::configURL().toLocalFile());
  }

  void theStandardPlacesAreInTheTemporaryHome() {
    // Confirms that isolate moved the standard places into the temporary home before any test
    // touches them.
    QCOMPARE(drive->places().driveFolder(), h.home + "/KelvoDrive");
    QCOMPARE(drive->places().gtkBookmarks, h.home + "/.config/gtk-3.0/bookmarks");
  }

  void resetRemovesWaitsAndAddsAgain_data() {
    QTest::addColumn<bool>("registeredBefore");
    QTest::addRow("nothing registered yet: the removal fails, the add follows") << false;
    QTest::addRow("registered: removed, then added") << true;
  }

  void resetRemovesWaitsAndAddsAgain() {
    QFETCH(bool, registeredBefore);
    // In the registered row the drive is added first, so the reset's removal has something to
    // remove.
    if (registeredBefore) QVERIFY(QCoro::waitFor(drive->add()).isDone());
    QElapsedTimer clock;
    clock.start();
    Store store(setup({QStringLiteral("--reset-finder")}));
    // Two messages mean the removal line and its result are written; the time is taken there and
    // compared once the add's two lines follow.
    QVERIFY(QTest::qWaitFor([&] { return logMessages().size() >= 2; }, 5000));
    const qint64 removedAt = clock.elapsed();
    QVERIFY(QTest::qWaitFor([&] { return logMessages().size() >= 4; }, 5000));
    QVERIFY(h.idle(store));
    // The add waits about a second after the removal; 900 ms leaves slack for timer jitter.
    QVERIFY2(clock.elapsed() - removedAt >= 900, "the add waits a second after the removal");

    const QStringList log = logMessages();
    QCOMPARE(log.size(), 4);
    QCOMPARE(log[0], QStringLiteral("removing finder domain first"));
    if (registeredBefore) {
      QCOMPARE(log[1], QStringLiteral("domain remove: OK"));
    } else {
      // Only the start of the message is fixed, since more text may follow the error.
      QVERIFY2(log[1].startsWith(QStringLiteral("domain remove: DriveDomain error 2: Kelvo Drive non è registrato")),
               qPrintable(log[1]));
    }
    QCOMPARE(log[2], QStringLiteral("requesting finder domain add"));
    QCOMPARE(log[3], QStringLiteral("domain add OK"));
    QVERIFY(store.finderEnabled());
    QCOMPARE(store.finderMessage(), QStringLiteral("Kelvo Drive è ora in Finder → Posizioni"));
    // One entry in the registered row too: re-adding does not duplicate the bookmark.
    QCOMPARE(bookmarks().count("/KelvoDrive Kelvo Drive\n"), 1);
  }

  void onlyTheFirstOptionIsActedOn_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("received");
    QTest::addColumn<bool>("added");
    // Each row gives the options, whether an extension listens on the control socket, the log
    // lines expected, the messages the listener receives, and whether the drive ends up
    // registered.
    QTest::addRow("enable and signal: only the signal")
        << QStringList{"--enable-finder", "--signal-finder"} << true
        << QStringList{"signalling working set", "signal result: OK"} << QStringList{"signal-working-set"} << false;
    // With no listener only the attempt is logged, with no result line.
    QTest::addRow("signal with no extension listening: skipped")
        << QStringList{"--signal-finder"} << false << QStringList{"signalling working set"} << QStringList{} << false;
    QTest::addRow("enable") << QStringList{"--enable-finder", "--other"} << false
                            << QStringList{"requesting finder domain add", "domain add OK"} << QStringList{} << true;
    // An option the Store does not know logs nothing and registers nothing.
    QTest::addRow("no option: nothing logged")
        << QStringList{"--verbose"} << false << QStringList{} << QStringList{} << false;
  }

  void onlyTheFirstOptionIsActedOn() {
    QFETCH(QStringList, options);
    QFETCH(bool, listening);
    QFETCH(QStringList, log);
    QFETCH(QStringList, received);
    QFETCH(bool, added);
    std::optional<DriveListener> listener;
    // The listener must exist before the Store is constructed, since the Store acts on its options
    // as it starts.
    if (listening) listener.emplace(drive->places().controlSocket());
    Store store(setup(options));
    QVERIFY(h.idle(store));
    QCOMPARE(logMessages(), log);
    if (listener) QCOMPARE(listener->take(), received);
    QCOMPARE(registered(), added);
    QCOMPARE(store.finderEnabled(), added);
    // Options may register the drive but never write the shared configuration.
    QVERIFY2(!QFileInfo::exists(DriveConfig::configURL().toLocalFile()), "the options never write the configuration");
  }

  void enablingNeedsAStoredToken() {
    Store store(setup());
    QVERIFY(h.idle(store));
    // No sign-in means no stored token, so enabling is refused with a message before any request:
    // nothing registered, nothing logged.
    store.enableFinder();
    QVERIFY(h.idle(store));
    QCOMPARE(store.finderMessage(), QStringLiteral("config condivisa non scrivibile (~/.kelvo)"));
    QVERIFY(!registered());
    QVERIFY(!store.finderEnabled());
    QVERIFY(logMessages().isEmpty());
  }

  void enablingAndDisablingTheDrive() {
    Store store(setup());
    // Signing in stores the token that enabling copies into the shared configuration.
    QVERIFY(h.signIn(store));
    QVERIFY(!store.finderEnabled());

    store.enableFinder();
    QVERIFY(h.idle(store));
    QVERIFY(store.finderEnabled());
    QCOMPARE(store.finderMessage(), QStringLiteral("Kelvo Drive è ora in Finder → Posizioni"));
    const QString config = DriveConfig::configURL().toLocalFile();
    const std::optional<DriveConfig> shared = DriveConfig::load();
    QVERIFY(shared.has_value());
    QCOMPARE(shared->server, h.address());
    // The shared configuration holds the server address and the same token the keychain holds for
    // it.
    QCOMPARE(shared->token, Keychain::loadToken(h.address()).value());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(config).constData(), &st), 0);
    // Masking with 07777 keeps the permission bits, which must be read and write for the owner
    // only.
    QCOMPARE(st.st_mode & 07777, 0600u);
    QVERIFY(QFileInfo(drive->places().driveFolder()).isDir());
    QCOMPARE(bookmarks().count("/KelvoDrive Kelvo Drive\n"), 1);

    // Enabling again sends the request again; the sidebar still has one entry.
    store.enableFinder();
    QVERIFY(h.idle(store));
    // Enabling through the Store logs only the add's result, never the request line the option
    // logs, so two enables give two identical lines.
    QCOMPARE(logMessages(), (QStringList{"domain add OK", "domain add OK"}));
    QCOMPARE(bookmarks().count("/KelvoDrive Kelvo Drive\n"), 1);

    // The state is read back from the registration by a new Store.
    {
      // A second Store reads the enabled state back from the registration; its scope closes before
      // the first Store disables.
      Store another(setup());
      QVERIFY(h.idle(another));
      QVERIFY(another.finderEnabled());
    }

    store.disableFinder();
    QVERIFY(h.idle(store));
    QVERIFY(!store.finderEnabled());
    // A successful disable clears the message rather than setting one.
    QVERIFY(store.finderMessage().isNull());
    QVERIFY(!registered());
    QVERIFY(!bookmarks().contains("KelvoDrive"));
    // Disabling removes the registration and the bookmark but leaves the shared configuration in
    // place.
    QVERIFY2(QFileInfo::exists(config), "the configuration stays");

    // Removing again is refused; the state stays.
    store.disableFinder();
    QVERIFY(h.idle(store));
    QCOMPARE(store.finderMessage(), QStringLiteral("Kelvo Drive non è registrato"));
    QVERIFY(!store.finderEnabled());
    // Still the two add lines from above: neither disable wrote to the log.
    QCOMPARE(logMessages().size(), 2);  // disabling logs nothing
  }

  void aRefusedAddIsShownAndLogged() {
    // A plain file where the drive folder should go makes its creation fail.
    QFile blocker(drive->places().driveFolder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Store store(setup());
    QVERIFY(h.signIn(store));
    store.enableFinder();
    QVERIFY(h.idle(store));
    QVERIFY(!store.finderEnabled());
    const QString failure = QStringLiteral("mkdir ") + h.home + QStringLiteral("/KelvoDrive: Not a directory");
    QCOMPARE(store.finderMessage(), QStringLiteral("registrazione Finder: ") + failure);
    // The same failure text reaches both the Store's message and the log, each with its own
    // prefix.
    QCOMPARE(logMessages(), QStringList{QStringLiteral("domain add FAILED: DriveDomain error 20: ") + failure});
    // The blocking file is removed here, since cleanup removes only a folder at this path.
    QFile::remove(drive->places().driveFolder());
  }

  void theExtensionHearsOfSignInsAndChanges() {
    DriveListener listener(drive->places().controlSocket());
    QVERIFY(listener.listening());
    Store store(setup());
    QVERIFY(h.signIn(store));
    // Signing in sends one reimport-all; the empty account's listing is unchanged, so no
    // working-set signal follows.
    QCOMPARE(listener.take(), QStringList{"reimport-all"});  // the empty account's listing is unchanged

    // Not enabled: a change reaches the extension through the listing's signal only.
    store.createFolder(QStringLiteral("one"));
    QVERIFY(h.idle(store));
    QCOMPARE(listener.take(), QStringList{"signal-working-set"});

    store.enableFinder();
    // Enable before the next change so it can be compared with the unenabled case above.
    QVERIFY(h.idle(store));
    store.createFolder(QStringLiteral("two"));
    QVERIFY(h.idle(store));
    // Once enabled, a single folder creation delivers two working-set signals.
    QCOMPARE(listener.take(), (QStringList{"signal-working-set", "signal-working-set"}));

    store.openDriveFolder();
    QCOMPARE(h.desktop->opened, QStringList{h.home + "/KelvoDrive"});
    QCOMPARE(store.driveFolder(), h.home + "/KelvoDrive");
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::StoreFinderTest)
#include "store_finder_test.moc"
