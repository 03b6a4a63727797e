// The main window as a user meets it, against a real server in this process: the sign-in
// screen, signing in through it, the drive window over a real listing, search, a folder, a drop
// from the file manager, the transfers strip and signing out; in light and dark, with pictures.
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "desktop/brand/kelvo_palette.h"
#include "desktop/kit/keychain.h"
#include "desktop/qml/automation.h"
#include "desktop/qml/kelvo_ui.h"
#include "desktop/qml/view_logic.h"
#include "tests/desktop/qml/gui_test_main.h"
#include "tests/desktop/qml/test_window.h"
#include "tests/desktop/state/store_harness.h"

namespace kelvo {
namespace {

const char* appearanceName(Kelvo::Appearance a) { return a == Kelvo::Appearance::Dark ? "dark" : "light"; }

}  // namespace

class DriveWindowTest : public QObject {
  Q_OBJECT

 private:
  StoreHarness h;
  QTemporaryDir local;

  QString writeLocal(const QString& name, const QByteArray& bytes) { return writeLocalFile(local.path(), name, bytes); }

  void put(const KelvoConnection::Ptr& c, const char* key, const QByteArray& bytes) {
    const QString path = writeLocal(QStringLiteral("seed/") + QString::fromLatin1(key), bytes);
    QVERIFY(net::block_on(c->put_file(path.toStdString(), key, nullptr)));
  }

  // signInThroughTheWindow types the administrator's credentials and presses "Accedi".
  void signInThroughTheWindow(MainWindow& w, Store& store) {
    QQuickItem* email = w.find("emailField");
    QVERIFY(email);
    QVERIFY(Automation::click(email));
    QVERIFY(Automation::type(email, QString::fromStdString(h.server->admin_email)));
    QCOMPARE(store.email(), QString::fromStdString(h.server->admin_email));
    QVERIFY(Automation::click(w.find("passwordField")));
    QVERIFY(Automation::type(email, QString::fromStdString(h.server->admin_password)));
    QCOMPARE(store.password(), QString::fromStdString(h.server->admin_password));
    QVERIFY(w.find("signInButton")->isEnabled());
    QVERIFY(Automation::click(w.find("signInButton")));
    QVERIFY(StoreHarness::idle(store));
    QVERIFY(store.isConnected());
    QTRY_VERIFY(w.find("driveWindow") != nullptr);
  }

 private slots:
  void initTestCase() {
    if (!h.isolate()) QSKIP("no D-Bus session with a Secret Service: run under scripts/with-keyring");
    h.start();
    const KelvoConnection::Ptr admin = h.connectAdmin();
    QVERIFY(admin);
    put(admin, "admin/Benvenuto.pdf", QByteArray(182'000, 'p'));
    put(admin, "admin/note.md", "# Appunti\n");
    put(admin, "admin/Foto/2024/lago.jpg", QByteArray(2'400'000, 'j'));
    put(admin, "admin/Foto/2024/monte.jpg", QByteArray(1'900'000, 'j'));
    put(admin, "admin/Documenti/contratto.pdf", QByteArray(96'000, 'd'));
    put(admin, "admin/Documenti/preventivo.txt", QByteArray(4'200, 't'));
    put(admin, "admin/Musica/demo.mp3", QByteArray(3'300'000, 'm'));
    put(admin, "admin/archivio.zip", QByteArray(640'000, 'z'));
    QVERIFY(net::block_on(admin->create_folder("admin/Vuota/")));
  }

  void cleanup() {
    Keychain::saveToken(QString(), h.address());
    Kelvo::forceAppearance(std::nullopt);
  }

  void signInScreen_data() {
    QTest::addColumn<Kelvo::Appearance>("appearance");
    QTest::addRow("light") << Kelvo::Appearance::Light;
    QTest::addRow("dark") << Kelvo::Appearance::Dark;
  }

  void signInScreen() {
    QFETCH(Kelvo::Appearance, appearance);
    Kelvo::forceAppearance(appearance);
    Store store(h.setup());
    MainWindow w(store);
    QVERIFY(w.window());
    QVERIFY(QTest::qWaitForWindowExposed(w.window()));
    QCOMPARE(w.window()->objectName(), QStringLiteral("main"));
    QCOMPARE(w.window()->title(), QStringLiteral("Kelvo Drive"));
    QCOMPARE(w.window()->minimumSize(), QSize(760, 480));

    for (const char* text :
         {"Una cartella che vive in nuvola.", "Email", "Password", "Cambia server…", "Accedi",
          "Password dimenticata? Entra con la foto di recupero", "🇨🇭 Fatto e ospitato in Svizzera"}) {
      QVERIFY2(w.shows(QString::fromUtf8(text)), text);
    }
    // Nothing typed: neither button works, and Return does nothing.
    QVERIFY(!w.find("signInButton")->isEnabled());
    QVERIFY(!w.find("recoverButton")->isEnabled());
    QTest::keyClick(w.window(), Qt::Key_Return);
    QVERIFY(!store.busy());
    // An e-mail alone: recovery yes, sign-in no.
    QVERIFY(Automation::type(w.find("emailField"), QStringLiteral("nessuno@esempio.ch")));
    QVERIFY(w.find("recoverButton")->isEnabled());
    QVERIFY(!w.find("signInButton")->isEnabled());
    // "Cambia server…" shows the server field, with the persisted server, and the link goes.
    QVERIFY(!w.find("serverField"));
    QVERIFY(Automation::click(w.find("changeServer")));
    QTRY_VERIFY(w.find("serverField"));
    QVERIFY(!w.find("changeServer"));
    QVERIFY(w.shows(h.address()));
    w.save(QStringLiteral("sign-in-%1.png").arg(QLatin1String(appearanceName(appearance))));

    // A wrong password shows the sign-in error under the fields.
    store.setPassword(QStringLiteral("wrong password"));
    QVERIFY(w.find("signInButton")->isEnabled());
    QTest::keyClick(w.window(), Qt::Key_Return);
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.shows(QStringLiteral("Email o password non corretti.")));
    QVERIFY(!store.isConnected());
    w.save(QStringLiteral("sign-in-error-%1.png").arg(QLatin1String(appearanceName(appearance))));
  }

  void driveWindow_data() { signInScreen_data(); }

  void driveWindow() {
    QFETCH(Kelvo::Appearance, appearance);
    const QString mode = QLatin1String(appearanceName(appearance));
    Kelvo::forceAppearance(appearance);
    Store store(h.setup());
    MainWindow w(store);
    QVERIFY(QTest::qWaitForWindowExposed(w.window()));
    signInThroughTheWindow(w, store);
    MainWindow::settle();

    // The sidebar, the header and the listing of the account's root.
    for (const char* text : {"I miei file", "Condivisi", "I miei link", "Recenti", "Cestino", "Utenti",
                             "Tutto sincronizzato", "Cartella", "Carica", "Home", "Documenti", "Foto", "Musica",
                             "Vuota", "Benvenuto.pdf", "note.md", "archivio.zip", "In nuvola"}) {
      QVERIFY2(w.shows(QString::fromUtf8(text)), text);
    }
    QVERIFY(!w.shows("presto"));  // every place of the sidebar works
    // The folder's details: count, size and date.
    const QString fotoDetails = ViewLogic::folderDetails(store.folderInfo(QStringLiteral("Foto")));
    QVERIFY2(fotoDetails.startsWith(QStringLiteral("2 elementi · 4")), qPrintable(fotoDetails));
    QVERIFY(w.shows(fotoDetails));
    QVERIFY(w.shows(ViewLogic::usageLine(store.objects(), store.quotaBytes())));
    QVERIFY(w.shows(ViewLogic::identityLine(store.identity())));
    w.save(QStringLiteral("drive-%1.png").arg(mode));

    // Into a folder: the breadcrumb follows.
    store.setCurrentPrefix(QStringLiteral("admin/Foto/2024/"));
    QTRY_VERIFY(w.shows(QStringLiteral("lago.jpg")));
    QVERIFY(w.shows(QStringLiteral("2024")));
    QVERIFY(w.shows(QStringLiteral("Foto/2024")));  // the file's folder line
    w.save(QStringLiteral("drive-folder-%1.png").arg(mode));

    // An empty folder shows the placeholder.
    store.setCurrentPrefix(QStringLiteral("admin/Vuota/"));
    QTRY_VERIFY(w.shows(QStringLiteral("Cartella vuota")));
    QVERIFY(w.shows(QStringLiteral("Trascina qui i file, o usa Carica.")));
    w.save(QStringLiteral("drive-empty-%1.png").arg(mode));

    // A search covers the whole account and hides the breadcrumb.
    auto* search = w.find("searchField");
    QVERIFY(search);
    search->setProperty("text", QStringLiteral("PDF"));
    QTRY_VERIFY(w.shows(QStringLiteral("contratto.pdf")));
    w.save(QStringLiteral("drive-search-%1.png").arg(mode));
    QVERIFY(w.shows(QStringLiteral("Benvenuto.pdf")));
    QVERIFY(!w.shows(QStringLiteral("Cartella vuota")));
    QVERIFY(!w.find("breadcrumb"));
    QVERIFY(!w.shows(QStringLiteral("Nessun risultato")));
    search->setProperty("text", QStringLiteral("nulla di simile"));
    QTRY_VERIFY(w.shows(QStringLiteral("Nessun risultato")));
    QVERIFY(!w.shows(QStringLiteral("Cartella vuota")));
    w.save(QStringLiteral("drive-search-none-%1.png").arg(mode));
    search->setProperty("text", QString());
    QTRY_VERIFY(w.find("breadcrumb"));

    // Files dragged from the file manager: the highlight while over the list, an upload on drop.
    store.setCurrentPrefix(store.homePrefix());
    const QString dropped = writeLocal(QStringLiteral("drop/Preventivo finale.pdf"), QByteArray(300'000, 'x'));
    QVERIFY(Automation::dragOver(w.find("listArea"), {QUrl::fromLocalFile(dropped)}, false));
    QTRY_VERIFY(w.find("dropHighlight"));
    w.save(QStringLiteral("drive-drop-%1.png").arg(mode));
    QVERIFY(Automation::dragOver(w.find("listArea"), {QUrl::fromLocalFile(dropped)}, true));
    QTRY_VERIFY(!w.find("dropHighlight"));
    QVERIFY(Automation::drop(w.find("listArea"), {QUrl::fromLocalFile(dropped)}));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.shows(QStringLiteral("Trasferimenti")));
    QVERIFY(w.shows(QStringLiteral("completato")));
    QTRY_VERIFY(w.shows(QStringLiteral("Preventivo finale.pdf")));
    w.save(QStringLiteral("drive-transfers-%1.png").arg(mode));
    QVERIFY(Automation::click(w.find("clearTransfers")));
    QTRY_VERIFY(!w.shows(QStringLiteral("Trasferimenti")));

    // Signing out asks first; "Annulla" keeps the session, "Disconnetti" ends it.
    QVERIFY(Automation::click(w.find("accountMenuButton")));
    QTRY_VERIFY(w.shows(QStringLiteral("Disconnetti")));
    for (const char* text : {"Gestione utenti…", "La mia pagina Transfer…", "Cambia password…", "Foto di recupero…",
                             "Mostra nel gestore file", "Aggiorna"}) {
      QVERIFY2(w.shows(QString::fromUtf8(text)), text);
    }
    w.save(QStringLiteral("drive-menu-%1.png").arg(mode));
    QTest::keyClick(w.window(), Qt::Key_Escape);
    QObject* disconnectAlert = w.find("filesPane")->findChild<QObject*>(QStringLiteral("disconnectAlert"));
    QVERIFY(disconnectAlert);
    QVERIFY(QMetaObject::invokeMethod(disconnectAlert, "open"));
    QTRY_VERIFY(w.find("disconnectAlert"));
    QVERIFY(w.shows(QStringLiteral("Disconnettermi?")));
    QVERIFY(w.shows(QStringLiteral(
        "La sincronizzazione si ferma finché non accedi di nuovo. I file restano al sicuro in nuvola.")));
    w.save(QStringLiteral("drive-sign-out-%1.png").arg(mode));
    QVERIFY(Automation::click(w.find("alertCancel")));
    QTRY_VERIFY(!w.find("disconnectAlert"));
    QVERIFY(store.isConnected());
    QVERIFY(QMetaObject::invokeMethod(disconnectAlert, "open"));
    QTRY_VERIFY(w.find("disconnectAlert"));
    QVERIFY(Automation::click(w.find("alertConfirm")));
    QTRY_VERIFY(!store.isConnected());
    QTRY_VERIFY(w.find("connectView"));
  }

  // Shown again (from the tray) the window reads the drive's state again; once at start.
  void shownAgainRereadsTheDrive() {
    Store store(h.setup());
    const int before = h.domain->lookups;
    MainWindow w(store);
    QVERIFY(QTest::qWaitForWindowExposed(w.window()));
    QTRY_COMPARE(h.domain->lookups, before + 1);
    w.window()->hide();
    QTRY_VERIFY(!w.window()->isVisible());
    QCOMPARE(h.domain->lookups, before + 1);
    w.window()->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window()));
    QTRY_COMPARE(h.domain->lookups, before + 2);
    MainWindow::settle();
    QCOMPARE(h.domain->lookups, before + 2);
  }

  void narrowWindows_data() {
    QTest::addColumn<QSize>("size");
    QTest::addRow("minimum") << QSize(760, 480);
    QTest::addRow("small") << QSize(900, 600);
    QTest::addRow("default") << QSize(1080, 700);
  }

  // From the window's minimum size up, the sign-in screen (with the server field and an error)
  // keeps its last controls in sight and the drive window's header keeps every control whole, in
  // order and apart, the account menu included.
  void narrowWindows() {
    QFETCH(QSize, size);
    const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    Store store(h.setup());
    MainWindow w(store);
    QVERIFY(QTest::qWaitForWindowExposed(w.window()));
    w.window()->resize(size);
    QTRY_COMPARE(w.window()->size(), size);

    QVERIFY(Automation::click(w.find("changeServer")));
    QTRY_VERIFY(w.find("serverField"));
    store.setEmail(QString::fromStdString(h.server->admin_email));
    store.setPassword(QStringLiteral("wrong password"));
    QVERIFY(Automation::click(w.find("signInButton")));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.find("errorText"));
    MainWindow::settle();
    for (const char* item : {"emailField", "serverField", "errorText", "signInButton", "recoverButton", "footer"}) {
      QVERIFY2(whollyShown(w.find(item)), item);
    }
    w.save(QStringLiteral("sign-in-%1.png").arg(name));

    store.setPassword(QString::fromStdString(h.server->admin_password));
    QVERIFY(Automation::click(w.find("signInButton")));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.find("driveWindow"));
    MainWindow::settle();
    const char* header[] = {"paneTitle",       "syncBadge",    "searchBox",
                            "newFolderButton", "uploadButton", "accountMenuButton"};
    qreal right = 0;
    for (const char* item : header) {
      QVERIFY2(whollyShown(w.find(item)), item);
      QVERIFY2(sceneRect(w.find(item)).left() >= right, item);
      right = sceneRect(w.find(item)).right();
    }
    QVERIFY(w.find("searchBox")->width() >= 96);
    const bool compact = size.width() < 1000;
    QCOMPARE(w.shows("Cartella"), !compact);
    QCOMPARE(w.shows("Tutto sincronizzato"), !compact);
    QVERIFY(w.shows("I miei file") || compact);
    w.save(QStringLiteral("drive-%1.png").arg(name));

    QVERIFY(Automation::click(w.find("accountMenuButton")));
    QTRY_VERIFY(w.shows("Disconnetti"));
    MainWindow::settle();
    QVERIFY(whollyShown(w.find("disconnectEntry")));
    w.save(QStringLiteral("drive-menu-%1.png").arg(name));
    QTest::keyClick(w.window(), Qt::Key_Escape);
    store.disconnect();
  }

  // The rows: selecting and opening folders, their menus, and the alerts that rename, publish,
  // create and delete, each acting on the server.
  void rows() {
    Store store(h.setup());
    MainWindow w(store);
    QVERIFY(QTest::qWaitForWindowExposed(w.window()));
    signInThroughTheWindow(w, store);
    QQuickItem* pane = w.find("filesPane");

    // One click selects a folder, two open it and clear the selection.
    QVERIFY(Automation::click(w.find("folderRow:Musica")));
    QTRY_COMPARE(pane->property("selectedFolder").toString(), QStringLiteral("Musica"));
    QVERIFY(Automation::click(w.find("folderRow:Foto")));
    QVERIFY(Automation::click(w.find("folderRow:Foto")));
    QTRY_COMPARE(store.currentPrefix(), QStringLiteral("admin/Foto/"));
    QCOMPARE(pane->property("selectedFolder").toString(), QString());
    // The breadcrumb's "Home" goes back to the root.
    store.navigate(0);
    QTRY_VERIFY(w.find("folderRow:Documenti"));

    // A folder's menu.
    QVERIFY(Automation::contextClick(w.find("folderRow:Documenti")));
    QTRY_VERIFY(w.shows(QStringLiteral("Apri")));
    {  // the menu opens where the click landed, the row's centre
      const QPointF clicked = sceneRect(w.find("folderRow:Documenti")).center();
      QTRY_VERIFY(w.find("openFolder"));
      const QRectF first = sceneRect(w.find("openFolder"));
      QVERIFY2(
          qAbs(first.left() - clicked.x()) < 24 && qAbs(first.top() - clicked.y()) < 24,
          qPrintable(
              QStringLiteral("%1,%2 for %3,%4").arg(first.left()).arg(first.top()).arg(clicked.x()).arg(clicked.y())));
    }
    for (const char* text :
         {"Rinomina…", "Condividi — link ai file (7 giorni)", "Pubblica come bucket S3…", "Elimina"}) {
      QVERIFY2(w.shows(QString::fromUtf8(text)), text);
    }
    QVERIFY(!w.shows(QStringLiteral("Copia endpoint S3")));
    w.save(QStringLiteral("row-folder-menu.png"));
    QTest::keyClick(w.window(), Qt::Key_Escape);
    QTRY_VERIFY(!w.shows(QStringLiteral("Apri")));

    // Publishing asks for a bucket name.
    QVERIFY(w.ask("folderRow:Documenti", "askPublish"));
    QTRY_VERIFY(w.shows(QStringLiteral("Pubblica come bucket S3")));
    QVERIFY(w.shows(ViewLogic::publishMessage(store.property("s3EndpointDomain").toString())));
    QCOMPARE(w.find("alertField")->property("placeholderText").toString(),
             QStringLiteral("nome bucket (vuoto = casuale)"));
    w.save(QStringLiteral("row-publish.png"));
    QVERIFY(Automation::click(w.find("alertCancel")));
    QTRY_VERIFY(!w.find("alertField"));

    // Renaming a folder: the field starts with its name, the Store renames as typed.
    QVERIFY(w.ask("folderRow:Documenti", "askRename"));
    QTRY_VERIFY(w.find("alertField"));
    QCOMPARE(w.find("alertField")->property("text").toString(), QStringLiteral("Documenti"));
    w.find("alertField")->setProperty("text", QStringLiteral("Carte"));
    QVERIFY(Automation::click(w.find("alertConfirm")));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.find("folderRow:Carte"));
    QVERIFY(!w.find("folderRow:Documenti"));

    // A published folder shows its bucket and offers its endpoint and the unlink instead.
    store.bindFolder(QStringLiteral("Foto"), QStringLiteral("foto-ticino"));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.shows(QStringLiteral("S3 · foto-ticino")));
    // The tag follows the folder's name and details, not the row's far edge.
    {
      auto* labels = w.find("folderRow:Foto")->findChild<QQuickItem*>(QStringLiteral("folderLabels"));
      QVERIFY(labels);
      QVERIFY(qAbs(sceneRect(w.find("s3Tag")).left() - sceneRect(labels).right() - 12) < 1);
    }
    QVERIFY(Automation::contextClick(w.find("folderRow:Foto")));
    QTRY_VERIFY(w.shows(QStringLiteral("Copia endpoint S3")));
    QVERIFY(w.shows(QStringLiteral("Scollega bucket S3 “foto-ticino”")));
    QVERIFY(!w.shows(QStringLiteral("Pubblica come bucket S3…")));
    w.save(QStringLiteral("row-published.png"));
    QTest::keyClick(w.window(), Qt::Key_Escape);

    // A new folder.
    QVERIFY(Automation::click(w.find("newFolderButton")));
    QTRY_VERIFY(w.find("newFolderAlert"));
    QVERIFY(w.shows(QStringLiteral("Nuova cartella")));
    w.find("alertField")->setProperty("text", QStringLiteral("Progetti"));
    w.save(QStringLiteral("new-folder.png"));
    QVERIFY(Automation::click(w.find("alertConfirm")));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.find("folderRow:Progetti"));

    // A file's menu, and deleting it after the confirmation.
    QVERIFY(Automation::contextClick(w.find("fileRow:note.md")));
    QTRY_VERIFY(w.shows(QStringLiteral("Crea link (7 giorni)")));
    for (const char* text : {"Scarica…", "Rinomina…", "Elimina"}) QVERIFY2(w.shows(QString::fromUtf8(text)), text);
    w.save(QStringLiteral("row-file-menu.png"));
    QTest::keyClick(w.window(), Qt::Key_Escape);
    QVERIFY(w.ask("fileRow:note.md", "askDelete"));
    QTRY_VERIFY(w.shows(QStringLiteral("Eliminare il file?")));
    QVERIFY(w.shows(QStringLiteral("“note.md” va nel Cestino, da dove potrai ripristinarlo.")));
    w.save(QStringLiteral("row-delete.png"));
    Kelvo::forceAppearance(Kelvo::Appearance::Dark);
    w.save(QStringLiteral("row-delete-dark.png"));
    Kelvo::forceAppearance(std::nullopt);
    // The keyboard starts on "Annulla": Return keeps the file.
    QVERIFY(w.find("alertCancel")->hasActiveFocus());
    QTest::keyClick(w.window(), Qt::Key_Return);
    QTRY_VERIFY(!w.shows(QStringLiteral("Eliminare il file?")));
    QVERIFY(StoreHarness::idle(store));
    QVERIFY(w.find("fileRow:note.md"));
    QVERIFY(w.ask("fileRow:note.md", "askDelete"));
    QTRY_VERIFY(w.find("alertConfirm"));
    QVERIFY(Automation::click(w.find("alertConfirm")));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(!w.find("fileRow:note.md"));

    // The notice bar: a failure in red before a notice, each dismissed by its "×".
    store.showNotice(QStringLiteral("Kelvo Drive è nel gestore file."));
    store.setErrorMessage(QStringLiteral("server error 404: no such key"));
    QTRY_VERIFY(w.find("noticeBar"));
    QCOMPARE(w.find("noticeText")->property("text").toString(), store.errorMessage());
    w.save(QStringLiteral("notice-failure.png"));
    QVERIFY(Automation::click(w.find("dismissNotice")));
    QTRY_COMPARE(w.find("noticeText")->property("text").toString(), store.finderMessage());
    QVERIFY(store.errorMessage().isEmpty());
    QVERIFY(Automation::click(w.find("dismissNotice")));
    QTRY_VERIFY(!w.find("noticeBar"));
    QVERIFY(store.finderMessage().isEmpty());
    store.disconnect();
  }

  // The places beside the folders: "Recenti" opens a file in its folder; "Cestino" restores and
  // deletes for good (after asking) what was deleted; "I miei link" revokes; "Condivisi" shows
  // buckets and linked files; a file's earlier versions come back from its sheet. In light and
  // dark, with pictures.
  void places() {
    const KelvoConnection::Ptr admin = h.connectAdmin();
    put(admin, "admin/Progetti/piano.txt", "prima stesura");
    put(admin, "admin/Progetti/piano.txt", "seconda stesura, più lunga");
    put(admin, "admin/Progetti/vecchio.txt", QByteArray(5'000, 'v'));
    put(admin, "admin/Progetti/bozza.txt", QByteArray(7'000, 'b'));
    Store store(h.setup());
    MainWindow w(store);
    QVERIFY(QTest::qWaitForWindowExposed(w.window()));
    QVERIFY(h.signIn(store));
    QTRY_VERIFY(w.find("driveWindow"));
    QQuickItem* pane = w.find("filesPane");
    auto object = [&store](const QString& key) {
      for (const RemoteObject& o : store.objects())
        if (o.key == key) return o;
      return RemoteObject{};
    };
    auto bothAppearances = [&w](const QString& name) {
      w.save(name + QStringLiteral("-light.png"));
      Kelvo::forceAppearance(Kelvo::Appearance::Dark);
      w.save(name + QStringLiteral("-dark.png"));
      Kelvo::forceAppearance(std::nullopt);
    };

    // Recenti: newest first; a double click shows the file selected in its folder.
    QVERIFY(Automation::click(w.find("place:recent")));
    QTRY_COMPARE(pane->property("place").toString(), QStringLiteral("recent"));
    QTRY_VERIFY(w.find("fileRow:bozza.txt"));
    QVERIFY(!w.find("breadcrumb"));
    QVERIFY(!w.find("uploadButton"));
    bothAppearances(QStringLiteral("place-recent"));
    QVERIFY(sceneRect(w.find("fileRow:bozza.txt")).top() < sceneRect(w.find("fileRow:Benvenuto.pdf")).top());
    QTest::mouseDClick(w.window(), Qt::LeftButton, {}, sceneRect(w.find("fileRow:bozza.txt")).center().toPoint());
    QTRY_COMPARE(store.currentPrefix(), QStringLiteral("admin/Progetti/"));
    QCOMPARE(pane->property("place").toString(), QStringLiteral("files"));
    QCOMPARE(pane->property("selectedFile").toString(), QStringLiteral("admin/Progetti/bozza.txt"));

    // Versions: the earlier content of piano.txt comes back.
    QVERIFY(QMetaObject::invokeMethod(
        pane, "showVersions",
        Q_ARG(QVariant, QVariant::fromValue(object(QStringLiteral("admin/Progetti/piano.txt"))))));
    QTRY_VERIFY(w.find("versionsSheet"));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.find("restoreVersion"));
    QVERIFY(w.shows("Versioni precedenti"));
    bothAppearances(QStringLiteral("sheet-versions"));
    QVERIFY(Automation::click(w.find("restoreVersion")));
    QTRY_VERIFY(!w.find("versionsSheet"));
    QVERIFY(StoreHarness::idle(store));
    QTRY_COMPARE(object(QStringLiteral("admin/Progetti/piano.txt")).size, quint64(13));  // "prima stesura"

    // Cestino: what was deleted, by folder; restore, then delete for good after asking.
    store.deleteFile(object(QStringLiteral("admin/Progetti/vecchio.txt")));
    store.deleteFile(object(QStringLiteral("admin/Progetti/bozza.txt")));
    QVERIFY(StoreHarness::idle(store));
    QVERIFY(Automation::click(w.find("place:trash")));
    QTRY_VERIFY(w.find("trashRow:vecchio.txt"));
    QVERIFY(w.find("trashRow:bozza.txt"));
    QVERIFY(w.shows("Progetti"));
    bothAppearances(QStringLiteral("place-trash"));
    QVERIFY(Automation::click(w.find("trashRow:vecchio.txt")->findChild<QQuickItem*>(QStringLiteral("restore"))));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(!w.find("trashRow:vecchio.txt"));
    QTRY_VERIFY(object(QStringLiteral("admin/Progetti/vecchio.txt")).size == 5'000);
    QVERIFY(Automation::click(w.find("trashRow:bozza.txt")->findChild<QQuickItem*>(QStringLiteral("purge"))));
    QTRY_VERIFY(w.find("purgeAlert"));
    QVERIFY(w.find("alertCancel")->hasActiveFocus());
    w.save(QStringLiteral("place-trash-purge.png"));
    QVERIFY(Automation::click(w.find("alertConfirm")));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(!w.find("trashRow:bozza.txt"));
    // "Svuota cestino" asks, then empties what is left (what earlier tests deleted, and this).
    store.deleteFile(object(QStringLiteral("admin/Progetti/vecchio.txt")));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.find("trashRow:vecchio.txt"));
    QVERIFY(Automation::click(w.find("emptyTrash")));
    QTRY_VERIFY(w.find("emptyTrashAlert"));
    QVERIFY(Automation::click(w.find("alertConfirm")));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.shows("Il cestino è vuoto"));
    QVERIFY(!w.find("emptyTrash")->isEnabled());
    w.save(QStringLiteral("place-trash-empty.png"));

    // I miei link and Condivisi: a link and a bucket, then the link revoked.
    store.createLink(object(QStringLiteral("admin/Progetti/piano.txt")));
    QVERIFY(StoreHarness::idle(store));
    QVERIFY(store.createdLink());
    const QString linkUrl = store.createdLink()->url;
    QVERIFY(store.setProperty("createdLink", QVariant()));
    store.setCurrentPrefix(store.homePrefix());
    store.bindFolder(QStringLiteral("Musica"), QStringLiteral("musica-ticino"));
    QVERIFY(StoreHarness::idle(store));
    QVERIFY(Automation::click(w.find("place:shared")));
    QTRY_VERIFY(w.find("sharedRow:Musica"));
    QTRY_VERIFY(w.find("sharedRow:piano.txt"));
    QVERIFY(w.shows(store.bucketEndpoint(QStringLiteral("musica-ticino"))));
    bothAppearances(QStringLiteral("place-shared"));
    QVERIFY(Automation::click(w.find("place:links")));
    QTRY_VERIFY(w.find("linkRow:piano.txt"));
    QVERIFY(w.shows("nessun download"));
    bothAppearances(QStringLiteral("place-links"));
    h.desktop->copied.clear();
    QVERIFY(Automation::click(w.find("copyLink")));
    QCOMPARE(h.desktop->copied, QStringList{linkUrl});
    QVERIFY(Automation::click(w.find("revokeLink")));
    QVERIFY(StoreHarness::idle(store));
    QTRY_VERIFY(w.shows("Nessun link attivo"));
    store.disconnect();
  }
};

}  // namespace kelvo

KELVO_GUI_TEST_MAIN(kelvo::DriveWindowTest)
#include "drive_window_test.moc"
