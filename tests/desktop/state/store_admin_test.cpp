// The Store's account operations and user administration against a real reference server: new
// password, recovery photo, and the users panel's list, changes and deletions.
#include "desktop/state/store.h"

#include <QSignalSpy>

#include "desktop/kit/keychain.h"
#include "desktop/state/photo_hash.h"
#include "tests/desktop/state/store_harness.h"

namespace kelvo {
namespace {

// Names keep the list's order, so comparing the result with a QStringList also checks the order
// the users come in.
QStringList namesOf(const QList<ManagedUser>& users) {
  QStringList names;
  for (const ManagedUser& u : users) names.append(u.name);
  return names;
}

// Returns a copy of the first user whose name matches exactly (case-sensitive), or nullopt when
// there is none.
std::optional<ManagedUser> userNamed(const QList<ManagedUser>& users, const QString& name) {
  for (const ManagedUser& u : users) {
    if (u.name == name) return u;
  }
  return std::nullopt;
}

}  // namespace

// Every slot gets a fresh reference server through StoreHarness, with user bob added next to the
// administrator. The Store's results are checked both through its own state and by signing in to
// the server directly.
class StoreAdminTest : public QObject {
  Q_OBJECT

 private:
  // The harness is shared by all slots. init starts its server anew and cleanup resets it.
  StoreHarness h;
  // A fresh temporary directory for each slot, emplaced by init, which replaces the previous one.
  std::optional<QTemporaryDir> local;

  // signsIn is true when `email` can sign in with `password`.
  bool signsIn(const std::string& email, const std::string& password) const {
    // The sign-in goes through KelvoConnection rather than the Store, so it checks what the server
    // itself accepts. block_on waits for the result.
    return net::block_on(KelvoConnection::login(h.server->address(), email, password, h.server->connect_options()))
        .has_value();
  }

  // signInAs signs the Store in as the user `name` made by the server's create_user.
  bool signInAs(Store& store, const QString& name, const QString& password) const {
    store.setEmail(name + QStringLiteral("@example.org"));
    store.setPassword(password);
    store.login();
    // Returns true only once the Store has no task running and reports itself connected.
    return h.idle(store) && store.isConnected();
  }

 private slots:
  void initTestCase() {
    // When isolate fails, every slot is skipped instead of failing.
    if (!h.isolate()) QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
  }

  // The server must start before bob can be created, so each slot begins with exactly the users
  // admin and bob.
  void init() {
    h.start();
    local.emplace();
    h.server->create_user("bob", "bob-password");
  }

  void cleanup() {
    // Saves an empty token for this server's address, so the next slot starts without one, then
    // stops the server.
    Keychain::saveToken(QString(), h.address());
    h.server.reset();
  }

  // --- the account ---

  void changingThePassword() {
    Store store(h.setup());
    // While signed out, changePassword returns false and sets neither message.
    QVERIFY(!QCoro::waitFor(store.changePassword(QStringLiteral("whatever-1"))));  // signed out: silently false
    QVERIFY(store.errorMessage().isNull());
    QVERIFY(store.finderMessage().isNull());

    QVERIFY(h.signIn(store));
    QVERIFY(QCoro::waitFor(store.changePassword(QStringLiteral("a new password"))));
    QCOMPARE(store.finderMessage(), QStringLiteral("Password aggiornata."));
    // The server now accepts only the new password, as both direct sign-ins confirm.
    QVERIFY(signsIn(h.server->admin_email, "a new password"));
    QVERIFY(!signsIn(h.server->admin_email, h.server->admin_password));

    // A password the server refuses: false, and the reason in errorMessage.
    QVERIFY(!QCoro::waitFor(store.changePassword(QString())));
    QVERIFY2(store.errorMessage().contains(QStringLiteral("server error 400")), qPrintable(store.errorMessage()));

    // The views' form.
    QSignalSpy finished(&store, &Store::passwordChangeFinished);
    // The form variant returns nothing; its result arrives as the first argument of
    // passwordChangeFinished.
    store.submitPasswordChange(QStringLiteral("yet another one"));
    QVERIFY(finished.wait());
    QCOMPARE(finished.first().first().toBool(), true);
  }

  void registeringARecoveryPhoto_data() {
    QTest::addColumn<bool>("image");
    QTest::addRow("an image: only its hash is sent") << true;
    QTest::addRow("a text file: nothing is sent") << false;
  }

  // The hash is always taken from the PNG. Recovery with it works only if that PNG was registered,
  // so the text-file row proves nothing was sent.
  void registeringARecoveryPhoto() {
    QFETCH(bool, image);
    const QString photo = QStringLiteral(KELVO_TEST_DATA "/photo_40x30.png");
    const QString text = local->filePath(QStringLiteral("notes.txt"));
    QFile f(text);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write("not a picture") > 0);
    f.close();
    Store store(h.setup());
    QVERIFY(h.signIn(store));

    store.setRecoveryPhoto(QUrl::fromLocalFile(image ? photo : text));
    QVERIFY(h.idle(store));
    const std::string hash = PhotoHash::perceptualHex(photo).value().toStdString();
    const bool recovers = net::block_on(KelvoConnection::recover(h.server->address(), h.server->admin_email, hash,
                                                                 h.server->connect_options()))
                              .has_value();
    QCOMPARE(recovers, image);
    if (image) {
      QCOMPARE(store.finderMessage(),
               QStringLiteral("Foto di recupero registrata. Conserva l'originale: contano i byte esatti."));
      QVERIFY(store.errorMessage().isNull());
    } else {
      QCOMPARE(store.errorMessage(), QStringLiteral("Immagine non leggibile."));
      QVERIFY(store.finderMessage().isNull());
    }
  }

  // --- users ---

  void theAdministratorManagesUsers() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QSignalSpy usersChanged(&store, &Store::usersChanged);
    store.loadUsers();
    QVERIFY(h.idle(store));
    // One listing emits usersChanged exactly once, and the users come back as admin, then bob.
    QCOMPARE(usersChanged.count(), 1);
    QCOMPARE(namesOf(store.users()), (QStringList{"admin", "bob"}));
    const ManagedUser bob = userNamed(store.users(), "bob").value();
    QCOMPARE(bob.email, QStringLiteral("bob@example.org"));
    QVERIFY(!bob.admin);
    QVERIFY(store.adminError().isNull());

    // Every change is followed by a fresh listing.
    store.setAdmin(QStringLiteral("bob"), true);
    // The idle wait covers both the change and the relisting that follows it, so users() already
    // shows the new flag.
    QVERIFY(h.idle(store));
    QVERIFY(userNamed(store.users(), "bob")->admin);

    QVERIFY(QCoro::waitFor(store.setCredentials(QStringLiteral("bob"), QStringLiteral("robert@example.org"),
                                                QStringLiteral("robert-password"))));
    QVERIFY(h.idle(store));
    QCOMPARE(userNamed(store.users(), "bob")->email, QStringLiteral("robert@example.org"));
    // The new credentials are confirmed by signing in directly against the server.
    QVERIFY(signsIn("robert@example.org", "robert-password"));

    QVERIFY(QCoro::waitFor(store.createUser(QStringLiteral("carol"), QStringLiteral("carol@example.org"),
                                            QStringLiteral("carol-password"), false)));
    QVERIFY(h.idle(store));
    QCOMPARE(namesOf(store.users()), (QStringList{"admin", "bob", "carol"}));

    // deleteUser returns nothing to await, so the idle wait covers the deletion and the fresh
    // listing.
    store.deleteUser(QStringLiteral("bob"));
    QVERIFY(h.idle(store));
    QCOMPARE(namesOf(store.users()), (QStringList{"admin", "carol"}));
    QVERIFY(store.adminError().isNull());
  }

  void refusedChangesGoToAdminError() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    store.loadUsers();
    QVERIFY(h.idle(store));
    const QList<ManagedUser> before = store.users();

    QVERIFY(
        !QCoro::waitFor(store.setCredentials(QStringLiteral("nobody"), QStringLiteral("n@example.org"), QString())));
    // An unknown user gives 404, an existing name gives 409, and each refusal lands in adminError.
    QVERIFY2(store.adminError().contains(QStringLiteral("server error 404")), qPrintable(store.adminError()));
    QVERIFY(!QCoro::waitFor(store.createUser(QStringLiteral("bob"), QStringLiteral("b2@example.org"),
                                             QStringLiteral("bob-password"), false)));
    QVERIFY2(store.adminError().contains(QStringLiteral("server error 409")), qPrintable(store.adminError()));
    store.deleteUser(QStringLiteral("nobody"));
    QVERIFY(h.idle(store));
    QVERIFY2(store.adminError().contains(QStringLiteral("server error 404")), qPrintable(store.adminError()));
    // Refused operations leave the loaded list exactly as it was.
    QCOMPARE(store.users(), before);

    // The next successful listing clears the error.
    store.loadUsers();
    QVERIFY(h.idle(store));
    // Besides clearing adminError, the listing leaves errorMessage untouched and null.
    QVERIFY(store.adminError().isNull());
    QVERIFY(store.errorMessage().isNull());
  }

  void aUserWhoIsNotAnAdministrator() {
    Store store(h.setup());
    QVERIFY(signInAs(store, QStringLiteral("bob"), QStringLiteral("bob-password")));
    QVERIFY(!store.isAdmin());
    QSignalSpy usersChanged(&store, &Store::usersChanged);
    store.loadUsers();
    // For a user who is not an administrator, loadUsers starts no task at all, so tasksInFlight is
    // 0 right away and no signal comes.
    QCOMPARE(store.tasksInFlight(), 0);  // no request at all
    QCOMPARE(usersChanged.count(), 0);

    // The other operations are sent, and the server's refusal shows.
    store.setAdmin(QStringLiteral("bob"), true);
    QVERIFY(h.idle(store));
    QVERIFY2(store.adminError().contains(QStringLiteral("server error 403")), qPrintable(store.adminError()));
    // The list stays empty because no listing was ever loaded for this user.
    QVERIFY(store.users().isEmpty());
  }

  void theViewsFormsReportTheirResults() {
    Store store(h.setup());
    QVERIFY(h.signIn(store));
    QSignalSpy credentials(&store, &Store::credentialsFinished);
    QSignalSpy created(&store, &Store::newUserFinished);
    // Both forms are submitted before a single idle wait. "nobody" does not exist, so its result
    // is false.
    store.submitCredentials(QStringLiteral("nobody"), QString(), QString());
    store.submitNewUser(QStringLiteral("dave"), QStringLiteral("dave@example.org"), QStringLiteral("dave-password"),
                        true);
    QVERIFY(h.idle(store));
    QCOMPARE(credentials.count(), 1);
    QCOMPARE(credentials.first().first().toBool(), false);
    QCOMPARE(created.count(), 1);
    QCOMPARE(created.first().first().toBool(), true);
    // dave was created with the admin flag set, and the relisting shows it.
    QVERIFY(userNamed(store.users(), "dave")->admin);
  }

  void signedOutNothingIsSent() {
    Store store(h.setup());
    QVERIFY(!QCoro::waitFor(store.setCredentials(QStringLiteral("bob"), QString(), QString())));
    QVERIFY(!QCoro::waitFor(store.createUser(QStringLiteral("x"), QString(), QString(), false)));
    store.setRecoveryPhoto(QUrl::fromLocalFile(QStringLiteral(KELVO_TEST_DATA "/photo_40x30.png")));
    store.loadUsers();
    store.setAdmin(QStringLiteral("bob"), true);
    store.deleteUser(QStringLiteral("bob"));
    // While signed out, every operation returns at once: no task starts and neither error message
    // is set.
    QCOMPARE(store.tasksInFlight(), 0);
    QVERIFY(store.adminError().isNull());
    QVERIFY(store.errorMessage().isNull());
  }
};

}  // namespace kelvo

// Runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(kelvo::StoreAdminTest)
#include "store_admin_test.moc"
