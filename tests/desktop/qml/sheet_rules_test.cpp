// The rules of the sheets, the users panel and the tray panel: what may be pressed, what each
// message says and how it is coloured, and which transfers the panel lists.
#include "desktop/qml/sheet_rules.h"

#include <QTest>

#include <ctime>

#include "desktop/qml/menu_bar_rules.h"

namespace kelvo {
namespace {

// Builds a transfer with a fresh random id, so rows made from the same name never share an id.
// Only the name, direction, finished flag and an optional error are set, and progress stays at its
// defaults. A null error leaves the error empty, while any other text is read as UTF-8.
Transfer transfer(const QString& key, bool finished, const char* error = nullptr, bool upload = true) {
  Transfer t;
  t.id = QUuid::createUuid();
  t.name = key;
  t.upload = upload;
  t.finished = finished;
  if (error) t.error = QString::fromUtf8(error);
  return t;
}

// One Italian locale shared by the size and date checks, so the expected strings use comma
// decimals and Italian month names whatever the host's locale is.
const QLocale italian(QLocale::Italian, QLocale::Italy);

}  // namespace

class SheetRulesTest : public QObject {
  Q_OBJECT

 private slots:
  // Forcing UTC before any formatting keeps the clock times in the expected expiry lines
  // independent of the host's zone. tzset must follow the putenv so the C library reads TZ again.
  void initTestCase() {
    qputenv("TZ", "UTC");
    tzset();
  }

  // Rows for the password sheet. Saving needs at least eight characters, an exact, case-sensitive
  // match and not busy. A mismatch is reported only once the confirmation is non-empty and
  // differs, so an empty confirmation is no mismatch but a half-typed or longer one is.
  void password_data() {
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<bool>("canSave");
    QTest::addColumn<bool>("mismatch");
    QTest::addRow("nothing typed") << false << ""
                                   << "" << false << false;
    QTest::addRow("7 equal characters") << false << "1234567"
                                        << "1234567" << false << false;
    QTest::addRow("8 equal characters") << false << "12345678"
                                        << "12345678" << true << false;
    QTest::addRow("confirmation still empty") << false << "12345678"
                                              << "" << false << false;
    QTest::addRow("confirmation half typed") << false << "12345678"
                                             << "1234" << false << true;
    QTest::addRow("confirmation longer") << false << "12345678"
                                         << "123456789" << false << true;
    QTest::addRow("differ in case") << false << "Segreta!"
                                    << "segreta!" << false << true;
    QTest::addRow("busy") << true << "12345678"
                          << "12345678" << false << false;
    // Characters, not UTF-16 units: seven emoji (fourteen units) are too few.
    QTest::addRow("7 emoji") << false << "🔗🔗🔗🔗🔗🔗🔗"
                             << "🔗🔗🔗🔗🔗🔗🔗" << false << false;
    // Each of these letters is one UTF-16 unit, so this row and the emoji row together pin the
    // limit at eight characters from both sides.
    QTest::addRow("8 accented letters") << false << "àèéìòùçß"
                                        << "àèéìòùçß" << true << false;
  }

  // Both rules run on the same row, so each row fixes how save-enabling and the mismatch message
  // relate for identical input.
  void password() {
    QFETCH(bool, busy);
    QFETCH(QString, password);
    QFETCH(QString, confirm);
    QFETCH(bool, canSave);
    QFETCH(bool, mismatch);
    QCOMPARE(SheetRules::canSavePassword(busy, password, confirm), canSave);
    QCOMPARE(SheetRules::passwordMismatch(password, confirm), mismatch);
  }

  // Rows for the user editor. Creating demands a name, an e-mail and an eight-character password.
  // Editing accepts an empty e-mail, an empty password and even a three-character password, so
  // when editing only busy blocks saving.
  void userEditor_data() {
    QTest::addColumn<bool>("creating");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("canSave");
    QTest::addRow("create, all filled") << true << false << "acme"
                                        << "a@acme.ch"
                                        << "12345678" << true;
    QTest::addRow("create, 7-character password") << true << false << "acme"
                                                  << "a@acme.ch"
                                                  << "1234567" << false;
    QTest::addRow("create, no name") << true << false << ""
                                     << "a@acme.ch"
                                     << "12345678" << false;
    QTest::addRow("create, no e-mail") << true << false << "acme"
                                       << ""
                                       << "12345678" << false;
    QTest::addRow("create, busy") << true << true << "acme"
                                  << "a@acme.ch"
                                  << "12345678" << false;
    QTest::addRow("edit, everything empty") << false << false << "acme"
                                            << ""
                                            << "" << true;
    QTest::addRow("edit, short password") << false << false << "acme"
                                          << ""
                                          << "123" << true;
    QTest::addRow("edit, busy") << false << true << "acme"
                                << "x@acme.ch"
                                << "" << false;
  }

  void userEditor() {
    QFETCH(bool, creating);
    QFETCH(bool, busy);
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(bool, canSave);
    QCOMPARE(SheetRules::canSaveUser(creating, busy, name, email, password), canSave);
  }

  // A null and an empty QString both give the placeholder line, and any other text is shown as it
  // is. The admin toggle is labelled with the action a press would take, so an admin sees the
  // removal.
  void userRow() {
    QCOMPARE(SheetRules::emailLine(QString()), QStringLiteral("— nessuna email"));
    QCOMPARE(SheetRules::emailLine(QStringLiteral("")), QStringLiteral("— nessuna email"));
    QCOMPARE(SheetRules::emailLine(QStringLiteral("bruno@esempio.ch")), QStringLiteral("bruno@esempio.ch"));
    QCOMPARE(SheetRules::adminToggleLabel(true), QStringLiteral("Rimuovi admin"));
    QCOMPARE(SheetRules::adminToggleLabel(false), QStringLiteral("Rendi admin"));
  }

  // Rows for the page sheet. A null or empty error means the page was saved and gets the
  // check-mark message. Any other error is prefixed with the error word and otherwise kept
  // verbatim.
  void pageSheet_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("green");
    QTest::addRow("saved") << QString() << "✓ Pagina salvata" << true;
    QTest::addRow("saved, empty text from QML") << ""
                                                << "✓ Pagina salvata" << true;
    QTest::addRow("signed out") << "non connesso"
                                << "Errore: non connesso" << false;
    QTest::addRow("refused") << "server error 409: handle taken"
                             << "Errore: server error 409: handle taken" << false;
  }

  void pageSheet() {
    QFETCH(QString, error);
    QFETCH(QString, message);
    QFETCH(bool, green);
    QCOMPARE(SheetRules::pageSaveMessage(error), message);
    // isSuccess sees only the produced message, not the error, so the green colour follows from
    // the text that pageSaveMessage returned.
    QCOMPARE(SheetRules::isSuccess(message), green);
  }

  // Copying needs a non-empty handle. The copied message must also count as success, so it is
  // coloured like a saved page.
  void pageSheetCopyAndScenes() {
    QVERIFY(!SheetRules::canCopyPageLink(QString()));
    QVERIFY(SheetRules::canCopyPageLink(QStringLiteral("anna")));
    QCOMPARE(SheetRules::pageLinkCopiedMessage(), QStringLiteral("✓ Link copiato"));
    QVERIFY(SheetRules::isSuccess(SheetRules::pageLinkCopiedMessage()));
    QCOMPARE(SheetRules::scenes(), (QStringList{QStringLiteral("Sera sul Ceresio"), QStringLiteral("Alba in Leventina"),
                                                QStringLiteral("Nebbia sul Piano di Magadino")}));
    // A scene this version does not know shows the first one.
    QCOMPARE(SheetRules::sceneIndex(2), 2);
    // Both bounds fall back: 3 is one past the last of the three scenes and -1 is below the first,
    // and each gives 0.
    QCOMPARE(SheetRules::sceneIndex(3), 0);
    QCOMPARE(SheetRules::sceneIndex(-1), 0);
  }

  // Only the label's text changes with the copied flag. expiryLine gets the Italian locale
  // explicitly and relies on the UTC zone set in initTestCase.
  void linkSheet() {
    QCOMPARE(SheetRules::copyLabel(false), QStringLiteral("Copia"));
    QCOMPARE(SheetRules::copyLabel(true), QStringLiteral("Copiato ✓"));
    // 2025-03-14 09:26 UTC, long date and short time in the user's locale.
    QCOMPARE(SheetRules::expiryLine(1741944360, italian), QStringLiteral("Scade il 14 marzo 2025, 09:26"));
  }

  // Rows for the tray subtitle. Being disconnected wins over any transfers. Finished and failed
  // transfers count as idle. One unfinished transfer without an error, here a download, switches
  // the subtitle to syncing.
  void menuBarSubtitle_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QList<Transfer>>("transfers");
    QTest::addColumn<QString>("subtitle");
    // done holds one finished transfer and one unfinished transfer with an error, so the failure
    // by itself must not count as running.
    const QList<Transfer> done{transfer(QStringLiteral("a/x"), true), transfer(QStringLiteral("a/y"), false, "boom")};
    QTest::addRow("signed out") << false << QList<Transfer>{transfer(QStringLiteral("a/x"), false)} << "Non connesso";
    QTest::addRow("nothing") << true << QList<Transfer>() << "Tutto sincronizzato";
    QTest::addRow("finished and failed") << true << done << "Tutto sincronizzato";
    // The running download is appended to done, so it is the only unfinished transfer without an
    // error in the list.
    QTest::addRow("a download runs") << true
                                     << (done + QList<Transfer>{transfer(QStringLiteral("a/z"), false, nullptr, false)})
                                     << "Sincronizzazione in corso…";
  }

  void menuBarSubtitle() {
    QFETCH(bool, connected);
    QFETCH(QList<Transfer>, transfers);
    QFETCH(QString, subtitle);
    QCOMPARE(MenuBarRules::subtitle(connected, transfers), subtitle);
  }

  // Seven finished uploads are appended in order, file1 to file7. recent keeps the five newest,
  // the last appended first. Two entries come back unchanged, and recentTransfers gives the same
  // count for the seven.
  void menuBarTransfers() {
    QList<Transfer> seven;
    for (int i = 1; i <= 7; ++i) seven.append(transfer(QStringLiteral("a/file%1").arg(i), true));
    const QList<Transfer> recent = MenuBarRules::recent(seven);
    QCOMPARE(recent.size(), 5);
    // For i from 0 to 4 the expected name is file(7 - i): file7, file6, file5, file4, file3, so
    // file1 and file2 are dropped.
    for (int i = 0; i < 5; ++i) QCOMPARE(recent[i].name, QStringLiteral("a/file%1").arg(7 - i));
    QCOMPARE(MenuBarRules::recent(seven.mid(0, 2)).size(), 2);
    QCOMPARE(MenuBarRules::recentTransfers(seven).size(), 5);

    // Direction matters only once a transfer has finished: an upload reads Caricato and a download
    // Scaricato. An unfinished transfer with an error shows the error text as it is, and one
    // without an error shows nothing.
    QCOMPARE(MenuBarRules::transferState(transfer(QStringLiteral("a/x"), true, nullptr, true)),
             QStringLiteral("Caricato"));
    QCOMPARE(MenuBarRules::transferState(transfer(QStringLiteral("a/x"), true, nullptr, false)),
             QStringLiteral("Scaricato"));
    QCOMPARE(MenuBarRules::transferState(transfer(QStringLiteral("a/x"), false, "disco pieno")),
             QStringLiteral("disco pieno"));
    QVERIFY(MenuBarRules::transferState(transfer(QStringLiteral("a/x"), false)).isEmpty());
  }

  // usage sums the sizes: 700,000 + 500,000 = 1,200,000 bytes, written 1,2 MB with the Italian
  // comma. An empty list gives 0 byte with the same suffix.
  void menuBarUsage() {
    const QList<RemoteObject> objects{RemoteObject{QStringLiteral("a/x"), 700'000, 0},
                                      RemoteObject{QStringLiteral("a/y"), 500'000, 0}};
    QCOMPARE(MenuBarRules::usage(objects, italian), QStringLiteral("1,2 MB in nuvola · 🇨🇭"));
    QCOMPARE(MenuBarRules::usage({}, italian), QStringLiteral("0 byte in nuvola · 🇨🇭"));
  }

  // backlog is empty for zero and uses the same wording for one file and for many. failure is
  // empty for a null message and otherwise puts a prefix before the message, which is left
  // unchanged.
  void menuBarDriveBacklog() {
    QVERIFY(MenuBarRules::backlog(0).isEmpty());
    QCOMPARE(MenuBarRules::backlog(1), QStringLiteral("1 file in attesa di caricamento"));
    QCOMPARE(MenuBarRules::backlog(12), QStringLiteral("12 file in attesa di caricamento"));
    QVERIFY(MenuBarRules::failure(QString()).isEmpty());
    QCOMPARE(MenuBarRules::failure(QStringLiteral("docs/a.txt: connection lost")),
             QStringLiteral("Ultimo caricamento non riuscito: docs/a.txt: connection lost"));
  }
};

}  // namespace kelvo

// QTEST_MAIN runs every private slot in declaration order, and each _data slot feeds the slot of
// the same name. The .moc include supplies the meta-object code for this class, which is declared
// in a .cpp file.
QTEST_MAIN(kelvo::SheetRulesTest)
#include "sheet_rules_test.moc"
