// The sheets of the drive window, the users panel and the tray panel as a user meets them,
// against a real server in this process: each opened, filled in, pressed and closed, with a
// picture of each.
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include "desktop/app/menu_bar_extra.h"
#include "desktop/brand/kelvo_palette.h"
#include "desktop/kit/keychain.h"
#include "desktop/qml/automation.h"
#include "desktop/qml/kelvo_ui.h"
#include "desktop/qml/menu_bar_rules.h"
#include "desktop/qml/sheet_rules.h"
#include "tests/desktop/qml/gui_test_main.h"
#include "tests/desktop/qml/test_window.h"
#include "tests/desktop/state/store_harness.h"

namespace kelvo {
namespace {

// TrayHost runs Debian's trayer on the display when no tray is there yet, so that the tray icon
// has somewhere to go under a virtual display.
class TrayHost {
 public:
  // A tray host is started only when no tray exists yet and a display is set. Otherwise the
  // constructor returns at once and the destructor finds nothing running.
  TrayHost() {
    if (QSystemTrayIcon::isSystemTrayAvailable() || qEnvironmentVariableIsEmpty("DISPLAY")) return;
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (trayer.isEmpty()) return;
    // Places the tray at the top edge, aligned right, with its width taken from what its icons
    // request.
    process_.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                            QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request")});
    process_.waitForStarted();
    // Without a tray after all, the test finds install() refused, which it also checks.
    (void)QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000);
  }
  // Stops the process only if it is running. terminate asks it to exit, and kill follows if it has
  // not finished within two seconds.
  ~TrayHost() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(2000)) process_.kill();
  }

 private:
  // Owned by value, so the tray lives exactly as long as the TrayHost, which is one test slot.
  QProcess process_;
};

}  // namespace

// The slots run in sequence over one server, store and window set up in initTestCase, and they
// depend on their declaration order. passwordSheet changes the admin password that later logins
// use. usersPanel expects the two users created at setup. trayPanel counts the files uploaded
// before it.
class SheetsTest : public QObject {
  Q_OBJECT

 private:
  // h owns the server and the isolated keychain session. h.desktop's copied list records what the
  // application copies, which the copy checks read.
  StoreHarness h;
  // Holds the files written before upload; the folder is removed together with the test object.
  QTemporaryDir local;
  // Held in unique_ptrs so cleanupTestCase can destroy the window before the store it was built
  // over.
  std::unique_ptr<Store> store;
  std::unique_ptr<MainWindow> w;

  QString writeLocal(const QString& name, const QByteArray& bytes) { return writeLocalFile(local.path(), name, bytes); }

  // Reads the store's user list again on each call, so QTRY loops see every update.
  QStringList userNames() const {
    QStringList names;
    for (const ManagedUser& u : store->users()) names.append(u.name);
    return names;
  }

 private slots:
  // Skips the whole class when no D-Bus session with a Secret Service is found. The admin then
  // uploads one 182,000-byte PDF and creates two users, one of them an admin, straight through the
  // connection before the store exists, so the first listing already holds them.
  void initTestCase() {
    if (!h.isolate()) QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
    h.start();
    const KelvoConnection::Ptr admin = h.connectAdmin();
    QVERIFY(admin);
    const QString path = writeLocal(QStringLiteral("Preventivo 2025.pdf"), QByteArray(182'000, 'p'));
    QVERIFY(net::block_on(admin->put_file(path.toStdString(), "admin/Preventivo 2025.pdf", nullptr)));
    QVERIFY(net::block_on(admin->admin_create_user("carla", "carla@esempio.ch", "carla-segreta", false)));
    QVERIFY(net::block_on(admin->admin_create_user("dario", "dario@esempio.ch", "dario-segreto", true)));

    // The window is built over the store before sign-in. The drive window appears only after
    // signIn, hence the retry at the end.
    store = std::make_unique<Store>(h.setup());
    w = std::make_unique<MainWindow>(*store);
    QVERIFY(w->window());
    QVERIFY(QTest::qWaitForWindowExposed(w->window()));
    QVERIFY(h.signIn(*store));
    QTRY_VERIFY(w->find("driveWindow"));
  }

  // The window is released before the store it refers to. Only when a server was started is an
  // empty token saved for its address.
  void cleanupTestCase() {
    w.reset();
    store.reset();
    if (h.server) Keychain::saveToken(QString(), h.address());
  }

  // The uploaded PDF is expected to be the first current file. createLink is asynchronous, so the
  // test waits for the store to go idle and then for the sheet.
  void linkSheet() {
    const RemoteObject file = store->currentFiles().value(0);
    QCOMPARE(file.key, QStringLiteral("admin/Preventivo 2025.pdf"));
    store->createLink(file);
    QVERIFY(StoreHarness::idle(*store));
    QTRY_VERIFY(w->find("linkSheetView"));
    const std::optional<CreatedLink> link = store->createdLink();
    QVERIFY(link);
    for (const char* text : {"Link pronto", "Preventivo 2025.pdf", "Copia", "Chiudi"}) QVERIFY2(w->shows(text), text);
    // On failure, the message lists every text on screen joined by "|", showing what the expiry
    // line looked like instead.
    QVERIFY2(w->shows(SheetRules::expiryLine(link->expiresAt)), qPrintable(Automation::texts(w->window()).join(u'|')));
    QCOMPARE(w->find("linkUrl")->property("text").toString(), link->url);
    // The badge's width equals twice its radius, so it is drawn as a circle.
    QCOMPARE(w->find("linkBadge")->width(), w->find("linkBadge")->property("radius").toReal() * 2);
    w->save(QStringLiteral("sheet-link.png"));

    // "Copia" copies the link again and says so for as long as the sheet is open.
    h.desktop->copied.clear();
    QVERIFY(w->click("copyLinkButton"));
    QTRY_VERIFY(w->shows("Copiato ✓"));
    // Exactly one copy, of the created link's URL, because the list was cleared just before the
    // press.
    QCOMPARE(h.desktop->copied, QStringList{link->url});
    w->save(QStringLiteral("sheet-link-copied.png"));
    // The dark picture is taken between forcing dark and passing nullopt, which lifts the forcing
    // for the later pictures.
    Kelvo::forceAppearance(Kelvo::Appearance::Dark);
    w->save(QStringLiteral("sheet-link-dark.png"));
    Kelvo::forceAppearance(std::nullopt);

    // A long address breaks only after a "/".
    QQuickItem* url = w->find("linkUrl");
    // A long URL temporarily replaces the real one and is put back after the check, so Return
    // later closes a sheet that shows its own link.
    const QString longUrl = QStringLiteral("https://kelvo-esempio.ch/l/0123456789abcdef0123456789abcdef");
    url->setProperty("text", longUrl);
    // Waits until the text has wrapped. Without a wrap the loop below would find no break and pass
    // without testing anything.
    QTRY_VERIFY(url->property("lineCount").toInt() > 1);
    qreal lineTop = -1;
    // Asks the text item for each character's rectangle. Whenever a character sits lower than the
    // one before, a new line began there, so the character that ended the previous line must be
    // "/". Example: if the second line starts at index i, longUrl[i - 1] must be "/".
    for (int i = 0; i < longUrl.size(); ++i) {
      QRectF at;
      QVERIFY(QMetaObject::invokeMethod(url, "positionToRectangle", Q_RETURN_ARG(QRectF, at), Q_ARG(int, i)));
      if (i > 0 && at.top() > lineTop) QVERIFY2(longUrl.at(i - 1) == u'/', qPrintable(longUrl.left(i)));
      lineTop = at.top();
    }
    w->save(QStringLiteral("sheet-link-long.png"));
    url->setProperty("text", link->url);

    // Return closes it, and the Store forgets the link.
    QTest::keyClick(w->window(), Qt::Key_Return);
    QTRY_VERIFY(!w->find("linkSheetView"));
    QVERIFY(!store->createdLink());
  }

  // Opens the sheet through the files pane's function, as its menu entry does.
  void pageSheet() {
    w->open("showPage");
    QTRY_VERIFY(w->find("pageSheetView"));
    for (const char* text :
         {"La mia pagina Transfer", ".transfer.kelvo.ch", "Sfondo", "Sera sul Ceresio", "Chiudi", "Salva"}) {
      QVERIFY2(w->shows(text), text);
    }
    // No handle yet: no "Copia link". The saved page (still empty) arrives before anything is typed.
    QVERIFY(StoreHarness::idle(*store));
    QVERIFY(!w->find("copyPageLink"));
    QVERIFY(w->type("handleField", QStringLiteral("studio-pernice")));
    QVERIFY(w->type("titleField", QStringLiteral("Studio Pernice")));
    // Sets the third scene directly through the picker's property, without opening its popup. The
    // copy button appears only once a handle has been typed.
    w->find("scenePicker")->setProperty("currentIndex", 2);
    QTRY_VERIFY(w->find("copyPageLink"));
    h.desktop->copied.clear();
    QVERIFY(w->click("copyPageLink"));
    QTRY_VERIFY(w->shows("✓ Link copiato"));
    // The copied address is the typed handle followed by the page domain the sheet shows.
    QCOMPARE(h.desktop->copied, QStringList{QStringLiteral("https://studio-pernice.transfer.kelvo.ch")});

    // Return saves and the sheet stays open.
    QVERIFY(Automation::click(w->find("titleField")));
    QTest::keyClick(w->window(), Qt::Key_Return);
    QTRY_VERIFY(w->shows("✓ Pagina salvata"));
    QVERIFY(w->find("pageSheetView"));
    w->save(QStringLiteral("sheet-page.png"));
    QVERIFY(w->click("closePageSheet"));
    QTRY_VERIFY(!w->find("pageSheetView"));

    // Shown again, it loads what was saved.
    w->open("showPage");
    QTRY_VERIFY(w->find("pageSheetView"));
    QTRY_COMPARE(w->find("handleField")->property("text").toString(), QStringLiteral("studio-pernice"));
    QCOMPARE(w->find("titleField")->property("text").toString(), QStringLiteral("Studio Pernice"));
    // Scene index 2 was saved and comes back as the picker's index, with that scene's name shown.
    QCOMPARE(w->find("scenePicker")->property("currentIndex").toInt(), 2);
    QVERIFY(w->shows("Nebbia sul Piano di Magadino"));
    QVERIFY(!w->shows("✓ Pagina salvata"));  // the message belonged to the last showing
    // Escape closes this sheet, as Return closed the link sheet.
    QTest::keyClick(w->window(), Qt::Key_Escape);
    QTRY_VERIFY(!w->find("pageSheetView"));
  }

  void passwordSheet() {
    w->open("showPassword");
    QTRY_VERIFY(w->find("passwordSheetView"));
    for (const char* text : {"Cambia password", "Nuova password", "Conferma", "Annulla", "Salva"}) {
      QVERIFY2(w->shows(text), text);
    }
    QVERIFY(!w->find("savePassword")->isEnabled());
    // The new password is exactly eight characters. The confirmation is typed in two steps, so the
    // mismatch message appears for the shorter text.
    QVERIFY(w->type("newPasswordField", QStringLiteral("nuova-pa")));
    QVERIFY(!w->find("passwordMismatch"));  // nothing in "Conferma" yet
    QVERIFY(w->type("confirmPasswordField", QStringLiteral("nuova")));
    QTRY_VERIFY(w->shows("Le password non coincidono."));
    QVERIFY(!w->find("savePassword")->isEnabled());
    w->save(QStringLiteral("sheet-password-mismatch.png"));
    // Appends the remaining characters without the click that w->type adds, so the confirmation
    // now equals the new password and the message goes.
    QVERIFY(Automation::type(w->find("confirmPasswordField"), QStringLiteral("-pa")));
    QTRY_VERIFY(!w->shows("Le password non coincidono."));
    QVERIFY(w->find("savePassword")->isEnabled());
    w->save(QStringLiteral("sheet-password.png"));

    // Return changes it; the sheet closes and the notice says so.
    QTest::keyClick(w->window(), Qt::Key_Return);
    QTRY_VERIFY(!w->find("passwordSheetView"));
    QCOMPARE(store->finderMessage(), QStringLiteral("Password aggiornata."));
    QTRY_VERIFY(w->shows("Password aggiornata."));
    // A separate login with the new password shows that the server changed it. The harness's
    // record is then updated so that later logins in this run use it.
    const auto again = net::block_on(
        KelvoConnection::login(h.server->address(), h.server->admin_email, "nuova-pa", h.server->connect_options()));
    QVERIFY(again);
    h.server->admin_password = "nuova-pa";
  }

  void usersPanel() {
    w->open("showUsers");
    QTRY_VERIFY(w->find("usersPanel"));
    // The list loads asynchronously: the test waits for the store to go idle, then for the first
    // user row.
    QVERIFY(StoreHarness::idle(*store));
    QTRY_VERIFY(w->shows("carla"));
    for (const char* text : {"Utenti", "Nuovo utente", "Chiudi", "admin", "carla", "carla@esempio.ch", "dario",
                             "dario@esempio.ch", "Modifica"}) {
      QVERIFY2(w->shows(text), text);
    }
    w->save(QStringLiteral("users-panel.png"));
    Kelvo::forceAppearance(Kelvo::Appearance::Dark);
    w->save(QStringLiteral("users-panel-dark.png"));
    Kelvo::forceAppearance(std::nullopt);

    // A new user: "Crea" waits for a name, an e-mail and 8 characters of password.
    QVERIFY(w->click("newUserButton"));
    QTRY_VERIFY(w->find("userEditor"));
    QVERIFY(w->shows("Amministratore"));
    QVERIFY(w->type("userNameField", QStringLiteral("bruno")));
    QVERIFY(w->type("userEmailField", QStringLiteral("bruno@esempio.ch")));
    // Seven characters keep the create button disabled, and appending one more enables it, the
    // same limit the rules test checks.
    QVERIFY(w->type("userPasswordField", QStringLiteral("1234567")));
    QVERIFY(!w->find("saveUser")->isEnabled());
    QVERIFY(Automation::type(w->find("userPasswordField"), QStringLiteral("8")));
    QTRY_VERIFY(w->find("saveUser")->isEnabled());
    w->save(QStringLiteral("users-editor-create.png"));
    QVERIFY(w->click("saveUser"));
    QTRY_VERIFY(!w->find("userEditor"));
    QVERIFY(StoreHarness::idle(*store));
    // The new user's e-mail appears once the panel has reloaded after the save.
    QTRY_VERIFY(w->shows("bruno@esempio.ch"));

    // The same name again: the server refuses, the editor stays and says why inside itself, in the
    // server's words rather than an error's qualified form.
    QVERIFY(w->click("newUserButton"));
    QTRY_VERIFY(w->find("userEditor"));
    QVERIFY(w->type("userNameField", QStringLiteral("bruno")));
    QVERIFY(w->type("userEmailField", QStringLiteral("altro@esempio.ch")));
    QVERIFY(w->type("userPasswordField", QStringLiteral("12345678")));
    QVERIFY(w->click("saveUser"));
    // The refusal arrives asynchronously in adminError, and its text starts with the server's
    // status prefix. The editor shows that text unchanged and keeps saving enabled, so the user
    // can correct the fields and retry.
    QVERIFY(StoreHarness::idle(*store));
    QTRY_VERIFY(!store->adminError().isEmpty());
    QVERIFY(w->find("userEditor"));
    QVERIFY(store->adminError().startsWith(QStringLiteral("server error 409: ")));
    QTRY_VERIFY(w->find("userEditorError"));
    QCOMPARE(w->find("userEditorError")->property("text").toString(), store->adminError());
    // whollyInside also requires the error label to be visible and of non-zero size.
    QVERIFY(whollyInside(w->find("userEditorError"), w->find("userEditor")));
    QVERIFY(w->find("saveUser")->isEnabled());
    w->save(QStringLiteral("users-editor-refused.png"));
    QVERIFY(w->click("cancelUserEditor"));
    QTRY_VERIFY(!w->find("userEditor"));
    w->save(QStringLiteral("users-panel-error.png"));

    // Editing: the name is fixed and "Salva" works with every field empty.
    QVERIFY(w->click("editUser_carla"));
    QTRY_VERIFY(w->find("userEditor"));
    QVERIFY(w->shows("Modifica utente"));
    // When editing, the name field is absent and a fixed label shows the name instead. The admin
    // checkbox is absent too, and administration is toggled from the row menu below.
    QVERIFY(!w->find("userNameField"));
    QCOMPARE(w->find("fixedUserName")->property("text").toString(), QStringLiteral("carla"));
    QCOMPARE(w->find("userEmailField")->property("text").toString(), QStringLiteral("carla@esempio.ch"));
    QVERIFY(!w->find("adminCheckBox"));
    // An empty e-mail keeps saving enabled, as the edit rule allows. A new e-mail is then set
    // before the save.
    w->find("userEmailField")->setProperty("text", QString());
    QVERIFY(w->find("saveUser")->isEnabled());
    w->find("userEmailField")->setProperty("text", QStringLiteral("carla@studio.ch"));
    w->save(QStringLiteral("users-editor-edit.png"));
    QVERIFY(w->click("saveUser"));
    QTRY_VERIFY(!w->find("userEditor"));
    QVERIFY(StoreHarness::idle(*store));
    QTRY_VERIFY(w->shows("carla@studio.ch"));
    QVERIFY(!w->find("adminError"));  // a successful reload clears it

    // The row menu: administration flips, and "Elimina" deletes at once.
    auto userNamed = [&](const QString& name) {
      for (const ManagedUser& u : store->users())
        if (u.name == name) return u;
      return ManagedUser{};
    };
    QVERIFY(!userNamed(QStringLiteral("bruno")).admin);
    QVERIFY(w->click("userMenu_bruno"));
    QTRY_VERIFY(w->shows("Rendi admin"));
    QVERIFY(w->shows("Elimina"));
    w->save(QStringLiteral("users-row-menu.png"));
    QVERIFY(w->click("toggleAdmin"));
    QVERIFY(StoreHarness::idle(*store));
    QTRY_VERIFY(userNamed(QStringLiteral("bruno")).admin);
    // The menu is opened again after the toggle, and its label has flipped to the removal.
    QVERIFY(w->click("userMenu_bruno"));
    QTRY_VERIFY(w->shows("Rimuovi admin"));
    // Deletion runs with no confirmation, and the user leaves both the store's list and the
    // screen.
    QVERIFY(w->click("deleteUser"));
    QVERIFY(StoreHarness::idle(*store));
    QTRY_VERIFY(!userNames().contains(QStringLiteral("bruno")));
    QTRY_VERIFY(!w->shows("bruno@esempio.ch"));
    QVERIFY(w->click("closeUsersPanel"));
    QTRY_VERIFY(!w->find("usersPanel"));
  }

  // The TrayHost lives for this slot only. install must succeed exactly when a tray is available,
  // and the panel is checked either way, since it is shown and exposed without the icon.
  void trayPanel() {
    TrayHost host;
    MenuBarExtra extra(w->engine());
    const bool trayThere = QSystemTrayIcon::isSystemTrayAvailable();
    QCOMPARE(extra.install(), trayThere);
    if (trayThere) QVERIFY(extra.installed());
    extra.showPanel();
    // Wraps the panel's window in the same helper as the main window, for find, shows and save.
    Window panel(extra.panel());
    QVERIFY(panel.window());
    QVERIFY(QTest::qWaitForWindowExposed(panel.window()));
    QCOMPARE(panel.window()->width(), 330);
    QVERIFY(panel.window()->flags() & Qt::FramelessWindowHint);

    // Signed in, nothing moving.
    for (const char* text : {"Tutto sincronizzato", "Nessun trasferimento in corso", "Apri la cartella",
                             "Crea link (presto)", "Impostazioni"}) {
      QVERIFY2(panel.shows(text), text);
    }
    // Called without a locale, so the expected text uses the form for the default locale.
    QVERIFY(panel.shows(MenuBarRules::usage(store->objects())));
    QVERIFY(panel.find("syncDot"));
    QVERIFY(!panel.find("createLinkAction")->isEnabled());
    QVERIFY(panel.find("settingsAction")->isEnabled());
    QCOMPARE(panel.find("openFolderAction")->isEnabled(), store->finderEnabled());
    panel.save(QStringLiteral("tray-panel-idle.png"));

    // Hovering an enabled action highlights it; a disabled one stays plain.
    auto highlightUnderPointer = [&](const char* name) {
      QQuickItem* action = panel.find(name);
      QTest::mouseMove(panel.window(),
                       action->mapToScene(QPointF(action->width() / 2, action->height() / 2)).toPoint());
      QTest::qWait(100);
      return Automation::find(action, QStringLiteral("actionHighlight"))->opacity();
    };
    QTRY_VERIFY(highlightUnderPointer("settingsAction") > 0.5);
    panel.save(QStringLiteral("tray-panel-hover.png"));
    // Moving onto the disabled action leaves its highlight at zero, and it also takes the
    // highlight off the settings action, which is checked next.
    QCOMPARE(highlightUnderPointer("createLinkAction"), 0.0);
    QCOMPARE(Automation::find(panel.find("settingsAction"), QStringLiteral("actionHighlight"))->opacity(), 0.0);

    // Seven uploads: the five newest, newest first, with their state.
    QList<QUrl> files;
    for (int i = 1; i <= 7; ++i) {
      files.append(
          QUrl::fromLocalFile(writeLocal(QStringLiteral("tray/foto-%1.jpg").arg(i), QByteArray(40'000 * i, 'f'))));
    }
    store->upload(files);
    QVERIFY(StoreHarness::idle(*store));
    QTRY_VERIFY(panel.shows("foto-7.jpg"));
    for (int i = 3; i <= 7; ++i) QVERIFY(panel.shows(QStringLiteral("foto-%1.jpg").arg(i)));
    QVERIFY(!panel.shows("foto-2.jpg"));
    QVERIFY(panel.shows("Caricato"));
    QVERIFY(!panel.shows("Nessun trasferimento in corso"));
    panel.save(QStringLiteral("tray-panel-transfers.png"));

    // "Impostazioni" asks for the main window.
    QSignalSpy asked(&extra, &MenuBarExtra::openMainWindowRequested);
    extra.showPanel();
    QVERIFY(panel.click("settingsAction"));
    QTRY_COMPARE(asked.size(), 1);

    // The power button asks first; "Annulla" keeps everything running.
    extra.showPanel();
    QVERIFY(QTest::qWaitForWindowExposed(panel.window()));
    QVERIFY(panel.click("quitButton"));
    QTRY_VERIFY(panel.shows("Uscire da Kelvo Drive?"));
    QVERIFY(panel.shows("La sincronizzazione si ferma finché non riapri l'app."));
    QVERIFY(panel.shows("Esci"));
    panel.save(QStringLiteral("tray-panel-quit.png"));
    QVERIFY(panel.click("alertCancel"));
    QTRY_VERIFY(!panel.find("quitAlert"));

    // Signed out: the prompt to open the window, no status dot.
    store->disconnect();
    QTRY_VERIFY(panel.shows("Non connesso"));
    for (const char* text : {"Apri la finestra per connetterti.", "Apri Kelvo Drive"})
      QVERIFY2(panel.shows(text), text);
    QVERIFY(!panel.find("syncDot"));
    panel.save(QStringLiteral("tray-panel-signed-out.png"));
    QVERIFY(panel.click("openAppButton"));
    QTRY_COMPARE(asked.size(), 2);

    // showPanel is called again after forcing dark so the picture shows the dark panel, and the
    // forcing is lifted afterwards.
    Kelvo::forceAppearance(Kelvo::Appearance::Dark);
    extra.showPanel();
    panel.save(QStringLiteral("tray-panel-signed-out-dark.png"));
    Kelvo::forceAppearance(std::nullopt);
  }
};

}  // namespace kelvo

KELVO_GUI_TEST_MAIN(kelvo::SheetsTest)
#include "sheets_test.moc"
