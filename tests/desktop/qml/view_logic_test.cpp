// The rules behind the views: what may be pressed, what each row says, what a search finds, and
// how sizes and times are written.
#include "desktop/qml/view_logic.h"

#include <QTest>

#include <ctime>

#include "desktop/qml/formats.h"

namespace kelvo {
namespace {

// Makes an object from a UTF-8 key, with size and mtime defaulting to zero. The search and sum
// checks need only keys or sizes.
RemoteObject object(const char* key, quint64 size = 0, qint64 mtime = 0) {
  return RemoteObject{QString::fromUtf8(key), size, mtime};
}

// Unlike the transfer helper of the sheet rules test, this one sets done and total bytes, from
// which fileStates derives progress as done / total.
Transfer transfer(const char* key, quint64 done, quint64 total, bool finished, const char* error = nullptr,
                  bool upload = true) {
  Transfer t;
  t.id = QUuid::createUuid();
  t.name = QString::fromUtf8(key);
  t.upload = upload;
  t.done = done;
  t.total = total;
  t.finished = finished;
  if (error) t.error = QString::fromUtf8(error);
  return t;
}

// Two locales, so sizes and dates are checked with comma and point decimals and in both languages.
const QLocale italian(QLocale::Italian, QLocale::Italy);
const QLocale american(QLocale::English, QLocale::UnitedStates);

}  // namespace

class ViewLogicTest : public QObject {
  Q_OBJECT

 private slots:
  // UTC, so every timestamp prints the same clock time on any machine.
  void initTestCase() {
    qputenv("TZ", "UTC");
    tzset();
  }

  // Rows for sign-in. Signing in needs a non-empty e-mail and password and not busy. Recovery
  // needs only an e-mail and ignores busy. A single space counts as filled, so no trimming takes
  // place.
  void signIn_data() {
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("canSignIn");
    QTest::addColumn<bool>("canRecover");
    QTest::addRow("both filled") << false << "a@b.ch"
                                 << "secret" << true << true;
    QTest::addRow("empty e-mail") << false << ""
                                  << "secret" << false << false;
    QTest::addRow("empty password") << false << "a@b.ch"
                                    << "" << false << true;
    QTest::addRow("both empty") << false << ""
                                << "" << false << false;
    QTest::addRow("a space counts") << false << " "
                                    << " " << true << true;
    QTest::addRow("busy") << true << "a@b.ch"
                          << "secret" << false << true;
  }

  void signIn() {
    QFETCH(bool, busy);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(bool, canSignIn);
    QFETCH(bool, canRecover);
    QCOMPARE(ViewLogic::canSignIn(busy, email, password), canSignIn);
    QCOMPARE(ViewLogic::canRecover(email), canRecover);
  }

  // A single filter string that contains image patterns and no text pattern.
  void imageFiltersAdmitImagesOnly() {
    const QStringList filters = ViewLogic::imageNameFilters();
    QCOMPARE(filters.size(), 1);
    QVERIFY(filters.first().contains(QStringLiteral("*.png")));
    QVERIFY(filters.first().contains(QStringLiteral("*.jpg")));
    QVERIFY(!filters.first().contains(QStringLiteral("*.txt")));
  }

  // Rows for folder details. The count comes first, singular for one, then the total size, then a
  // date. Zero and negative mtimes give no date. An empty folder shows only Vuota with no size,
  // but still keeps a date when one is given.
  void folderDetails_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<qint64>("mtime");
    QTest::addColumn<QString>("details");
    QTest::addRow("empty, no date") << 0 << quint64(0) << qint64(0) << "Vuota";
    QTest::addRow("empty with a marker date") << 0 << quint64(0) << qint64(1735732800) << "Vuota · 1 gen 2025, 12:00";
    QTest::addRow("one object") << 1 << quint64(12'000) << qint64(0) << "1 elemento · 12 KB";
    QTest::addRow("three objects") << 3 << quint64(12'000) << qint64(0) << "3 elementi · 12 KB";
    QTest::addRow("with a date") << 2 << quint64(1'200'000) << qint64(1735732800)
                                 << "2 elementi · 1,2 MB · 1 gen 2025, 12:00";
    QTest::addRow("negative time: no date") << 1 << quint64(5) << qint64(-5) << "1 elemento · 5 byte";
  }

  void folderDetails() {
    QFETCH(int, count);
    QFETCH(quint64, bytes);
    QFETCH(qint64, mtime);
    QFETCH(QString, details);
    QCOMPARE(ViewLogic::folderDetails(FolderInfo{count, bytes, mtime}, italian), details);
  }

  // Rows for the type symbol, chosen case-insensitively by the last extension of the last path
  // segment. The .tar.gz file is an archive by its gz, a dot in a folder name is ignored, and a
  // trailing dot or no extension falls back to doc.
  void typeSymbol_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("symbol");
    QTest::addRow("photo") << "a/b/IMG_1.JPG"
                           << "photo";
    QTest::addRow("webp") << "x.webp"
                          << "photo";
    QTest::addRow("film") << "h/clip.mkv"
                          << "film";
    QTest::addRow("sound") << "h/song.m4a"
                           << "waveform";
    QTest::addRow("archive, last extension") << "h/archive.tar.gz"
                                             << "doc.zipper";
    QTest::addRow("pdf in capitals") << "h/report.PDF"
                                     << "doc.richtext";
    QTest::addRow("text") << "h/notes.md"
                          << "doc.text";
    QTest::addRow("no extension") << "h/Makefile"
                                  << "doc";
    QTest::addRow("unknown extension") << "h/data.bin"
                                       << "doc";
    QTest::addRow("dot in a folder only") << "h/v1.2/README"
                                          << "doc";
    QTest::addRow("trailing dot") << "h/odd."
                                  << "doc";
  }

  void typeSymbol() {
    QFETCH(QString, key);
    QFETCH(QString, symbol);
    QCOMPARE(ViewLogic::typeSymbol(key), symbol);
  }

  // Rows for folderOf. It strips homePrefix and drops the file name, and a file right at the root
  // gives Home. A key outside the home keeps its full folder path, and an empty prefix strips
  // nothing. Example: a key of prefix/Foto/2024/x.jpg gives Foto/2024.
  void folderOf_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("homePrefix");
    QTest::addColumn<QString>("folder");
    QTest::addRow("at the root") << "alice/a.txt"
                                 << "alice/"
                                 << "Home";
    QTest::addRow("two levels") << "alice/Foto/2024/x.jpg"
                                << "alice/"
                                << "Foto/2024";
    QTest::addRow("outside the home") << "bob/docs/a.txt"
                                      << "alice/"
                                      << "bob/docs";
    QTest::addRow("no home") << "docs/a.txt"
                             << ""
                             << "docs";
    QTest::addRow("no home, at the root") << "a.txt"
                                          << ""
                                          << "Home";
  }

  void folderOf() {
    QFETCH(QString, key);
    QFETCH(QString, homePrefix);
    QFETCH(QString, folder);
    QCOMPARE(ViewLogic::folderOf(key, homePrefix), folder);
  }

  // Search matches case-insensitively anywhere in the full key, including folder parts and
  // non-ASCII letters, and keeps the input order. An empty query finds nothing rather than
  // everything.
  void searchResults() {
    const QList<RemoteObject> objects{object("alice/Report.pdf"), object("alice/Foto/report-2.png"),
                                      object("alice/notes.md"), object("alice/Città/plan.txt")};
    auto keys = [](const QList<RemoteObject>& found) {
      QStringList k;
      for (const RemoteObject& o : found) k.append(o.key);
      return k;
    };
    QCOMPARE(keys(ViewLogic::searchResults(objects, QStringLiteral("REPORT"))),
             (QStringList{"alice/Report.pdf", "alice/Foto/report-2.png"}));
    QCOMPARE(keys(ViewLogic::searchResults(objects, QStringLiteral("foto/"))), QStringList{"alice/Foto/report-2.png"});
    QCOMPARE(keys(ViewLogic::searchResults(objects, QStringLiteral("CITTÀ"))), QStringList{"alice/Città/plan.txt"});
    QVERIFY(ViewLogic::searchResults(objects, QStringLiteral("zzz")).isEmpty());
    QVERIFY(ViewLogic::searchResults(objects, QString()).isEmpty());
  }

  void usage() {
    // quota is 5 × 2^40 = 5,497,558,138,880 bytes. An empty list still yields 0.004 rather than 0,
    // and half the quota yields exactly 0.5.
    const quint64 quota = 5ULL << 40;
    QCOMPARE(ViewLogic::usageFraction({}, quota), 0.004);
    QCOMPARE(ViewLogic::usageFraction({object("a", quota / 2)}, quota), 0.5);
    QCOMPARE(ViewLogic::totalSize({object("a", 5), object("b", 7)}), quint64(12));
    // Without an e-mail the line uses "test" in its place.
    QCOMPARE(ViewLogic::identityLine(QString()), QStringLiteral("test · Ticino 🇨🇭"));
    QCOMPARE(ViewLogic::identityLine(QStringLiteral("anna@kelvo.ch")), QStringLiteral("anna@kelvo.ch · Ticino 🇨🇭"));
  }

  // Four transfers: a half-done upload, a finished upload, a failed one with no progress, and a
  // download of unknown size.
  void transfers() {
    const QList<Transfer> list{transfer("h/a", 5, 10, false), transfer("h/b", 10, 10, true),
                               transfer("h/c", 0, 0, false, "server error 500: boom"),
                               transfer("h/d", 0, 0, false, nullptr, false)};
    // uploading is true when any transfer is unfinished and has no error, whatever its direction.
    // Finished and failed transfers do not count.
    QVERIFY(ViewLogic::uploading(list));
    QVERIFY(ViewLogic::uploading({list[3]}));  // a download counts too
    QVERIFY(!ViewLogic::uploading({list[1], list[2]}));
    const QHash<QString, ViewLogic::FileState> states = ViewLogic::fileStates(list);
    QCOMPARE(states.value(QStringLiteral("h/a")).status, ViewLogic::Transferring);
    QCOMPARE(states.value(QStringLiteral("h/a")).progress, 0.5);
    QCOMPARE(states.value(QStringLiteral("h/b")).status, ViewLogic::RecentlyUploaded);
    // A failed transfer leaves its file InCloud, the same state as a key with no transfer at all.
    QCOMPARE(states.value(QStringLiteral("h/c")).status, ViewLogic::InCloud);
    QCOMPARE(states.value(QStringLiteral("h/d")).status, ViewLogic::Transferring);
    QCOMPARE(states.value(QStringLiteral("h/d")).progress, 0.0);  // total unknown
    QCOMPARE(states.value(QStringLiteral("h/zzz")).status, ViewLogic::InCloud);
    // A running transfer of a file wins over an earlier finished one.
    QCOMPARE(ViewLogic::fileStates({list[1], transfer("h/b", 1, 4, false)}).value(QStringLiteral("h/b")).status,
             ViewLogic::Transferring);
  }

  // The alert texts put the name in typographic quotes. publishMessage inserts the given domain
  // after the name placeholder.
  void alertTexts() {
    QCOMPARE(ViewLogic::folderDeleteMessage(QStringLiteral("Foto")),
             QStringLiteral("“Foto” e tutto il suo contenuto vanno nel Cestino, da dove potrai ripristinarli."));
    QCOMPARE(ViewLogic::fileDeleteMessage(QStringLiteral("a.txt")),
             QStringLiteral("“a.txt” va nel Cestino, da dove potrai ripristinarlo."));
    QCOMPARE(ViewLogic::publishMessage(QStringLiteral("s3.kelvo.ch")),
             QStringLiteral("La cartella diventa un bucket S3 su <nome>.s3.kelvo.ch. Il nome è globale: primo "
                            "arrivato, primo servito. Vuoto = nome casuale."));
    QCOMPARE(ViewLogic::unbindLabel(QStringLiteral("foto")), QStringLiteral("Scollega bucket S3 “foto”"));
  }

  // Decimal units. 999,600 bytes is 999.6 KB, which rounds to 1000 and is therefore written 1 MB.
  // 5 × 2^40 bytes is about 5.497 × 10^12, written 5,5 TB. A whole value such as 3 MB drops its
  // decimal.
  void bytes_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<quint64>("count");
    QTest::addColumn<QString>("text");
    QTest::addRow("zero") << italian << quint64(0) << "0 byte";
    QTest::addRow("bytes") << italian << quint64(532) << "532 byte";
    QTest::addRow("kilobytes, no decimals") << italian << quint64(12'345) << "12 KB";
    QTest::addRow("rounded up to a megabyte") << italian << quint64(999'600) << "1 MB";
    QTest::addRow("megabytes, one decimal, Italian comma") << italian << quint64(1'234'567) << "1,2 MB";
    QTest::addRow("megabytes, one decimal, English point") << american << quint64(1'234'567) << "1.2 MB";
    QTest::addRow("no trailing zero") << italian << quint64(3'000'000) << "3 MB";
    QTest::addRow("gigabytes, two decimals") << italian << quint64(1'234'567'890) << "1,23 GB";
    QTest::addRow("the quota") << italian << quint64(5ULL << 40) << "5,5 TB";
  }

  void bytes() {
    QFETCH(QLocale, locale);
    QFETCH(quint64, count);
    QFETCH(QString, text);
    QCOMPARE(Formats::bytes(count, locale), text);
  }

  // One instant in the short Italian form and in the US form with a 12-hour clock, then zero, then
  // the long Italian form with the full month name.
  void dates() {
    QCOMPARE(Formats::dateTime(1735732800, italian), QStringLiteral("1 gen 2025, 12:00"));
    QCOMPARE(Formats::dateTime(1735732800, american), QStringLiteral("Jan 1, 2025, 12:00 PM"));
    QCOMPARE(Formats::dateTime(0, italian), QStringLiteral("1 gen 1970, 00:00"));
    QCOMPARE(Formats::longDateTime(1735732800, italian), QStringLiteral("1 gennaio 2025, 12:00"));
  }
};

}  // namespace kelvo

// Runs the slots without a GUI application, which the locale and string checks here do without.
QTEST_GUILESS_MAIN(kelvo::ViewLogicTest)
#include "view_logic_test.moc"
