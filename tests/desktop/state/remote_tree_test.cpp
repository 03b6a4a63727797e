// The folder tree derived from a flat listing: folders, files, totals, breadcrumb and names.
#include "desktop/state/remote_tree.h"

#include <QTest>

namespace kelvo {
namespace {

// Keys are taken as UTF-8 bytes, so rows can spell non-ASCII names with escapes. Size defaults to
// 1 and time to 100, so rows that only care about names can pass just the key.
RemoteObject file(const QByteArray& key, quint64 size = 1, qint64 mtime = 100) {
  return RemoteObject{QString::fromUtf8(key), size, mtime};
}

// The listing of the examples: h/a/x, h/a/y/z and the marker h/b/.
QList<RemoteObject> exampleObjects() { return {file("h/a/x", 10, 100), file("h/a/y/z", 20, 300)}; }
// Folder h/b has time 50 and no object under it, so it exists only through this marker. h/a, by
// contrast, holds two objects with total size 10 + 20 = 30 and newest time 300.
FolderMarkers exampleMarkers() { return {{QStringLiteral("h/b"), 50}}; }

}  // namespace

// Each `_data` slot declares columns and rows, and the slot of the same name fetches them, so
// every row runs the checks once. Each slot calls RemoteTree's functions directly with its row's
// values.
class RemoteTreeTest : public QObject {
  Q_OBJECT

 private slots:
  // Rows expect the folder names directly under `prefix` and the keys of files directly in it.
  // With prefix "h/", both h/a/x and h/a/y/z give folder "a" once, the marker gives "b", and no
  // key lies directly in h/, so `files` is empty.
  void foldersAndFiles_data() {
    QTest::addColumn<QList<RemoteObject>>("objects");
    QTest::addColumn<FolderMarkers>("markers");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("files");

    QTest::addRow("root of h: files below a, marker b")
        << exampleObjects() << exampleMarkers() << "h/" << QStringList{"a", "b"} << QStringList{};
    // Under h/a/, only h/a/x is a direct file. h/a/y/z shows up as folder y.
    QTest::addRow("inside h/a") << exampleObjects() << exampleMarkers() << "h/a/" << QStringList{"y"}
                                << QStringList{"h/a/x"};
    // The expected order "B", "a", "c" shows that folders are compared by character value without
    // case folding, so upper-case letters sort before lower-case ones.
    QTest::addRow("upper case sorts first") << QList<RemoteObject>{file("a/1"), file("B/1"), file("c/1")}
                                            << FolderMarkers{} << "" << QStringList{"B", "a", "c"} << QStringList{};
    // A marker for a folder that also has files below it yields a single entry, not two.
    QTest::addRow("marker and files give one folder")
        << QList<RemoteObject>{file("h/d/1")} << FolderMarkers{{"h/d", 5}} << "h/" << QStringList{"d"} << QStringList{};
    // Files keep the listing order (z before a) while folders are sorted. h/m/n counts as folder
    // m, not as a file.
    QTest::addRow("files keep listing order")
        << QList<RemoteObject>{file("h/z"), file("h/a"), file("h/m/n")} << FolderMarkers{} << "h/" << QStringList{"m"}
        << QStringList{"h/z", "h/a"};
    // The two keys spell their first component in canonically equivalent ways. They merge into one
    // folder, shown in the spelling the expected list uses.
    QTest::addRow("canonically equal names are one folder")
        << QList<RemoteObject>{file("caf\xc3\xa9/1"), file("cafe\xcc\x81/2")} << FolderMarkers{} << ""
        << QStringList{QString::fromUtf8("caf\xc3\xa9")} << QStringList{};
    // The expected order follows Unicode scalar values. For a character beyond the basic plane,
    // that order can differ from comparing UTF-16 code units.
    QTest::addRow("scalar order beyond the basic plane")
        << QList<RemoteObject>{file("\xf0\x9f\x93\xa6/1"), file("\xef\xbc\xa1/1")} << FolderMarkers{} << ""
        << QStringList{QString::fromUtf8("\xef\xbc\xa1"), QString::fromUtf8("\xf0\x9f\x93\xa6")} << QStringList{};
    // An empty listing with no markers gives no folders and no files, even under a non-empty
    // prefix.
    QTest::addRow("empty listing") << QList<RemoteObject>{} << FolderMarkers{} << "h/" << QStringList{}
                                   << QStringList{};
  }

  // Returned files are compared by key only, so their sizes and times are not checked in this
  // slot.
  void foldersAndFiles() {
    QFETCH(QList<RemoteObject>, objects);
    QFETCH(FolderMarkers, markers);
    QFETCH(QString, prefix);
    QFETCH(QStringList, folders);
    QFETCH(QStringList, files);
    QCOMPARE(RemoteTree::foldersIn(prefix, objects, markers), folders);
    QStringList keys;
    for (const RemoteObject& f : RemoteTree::filesIn(prefix, objects)) keys.append(f.key);
    QCOMPARE(keys, files);
  }

  // Going by the rows, the first FolderInfo field counts objects at any depth below prefix + name
  // and the second sums their sizes. The third is the newest time among those objects and the
  // folder's marker. For "a": sizes 10 + 20 = 30 and times max(100, 300), giving {2, 30, 300}.
  void folderInfo_data() {
    QTest::addColumn<QList<RemoteObject>>("objects");
    QTest::addColumn<FolderMarkers>("markers");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("name");
    QTest::addColumn<FolderInfo>("info");

    QTest::addRow("a counts two objects at any depth") << exampleObjects() << exampleMarkers() << "h/"
                                                       << "a" << FolderInfo{2, 30, 300};
    // b has only its marker, so it counts nothing and takes the marker's time, 50.
    QTest::addRow("marker only: its time, nothing counted") << exampleObjects() << exampleMarkers() << "h/"
                                                            << "b" << FolderInfo{0, 0, 50};
    // The marker time 900 is later than the file's 100, so it sets the folder's time while the
    // count and size still come from the file.
    QTest::addRow("newer marker wins") << QList<RemoteObject>{file("h/d/1", 5, 100)} << FolderMarkers{{"h/d", 900}}
                                       << "h/"
                                       << "d" << FolderInfo{1, 5, 900};
    QTest::addRow("newer file wins") << QList<RemoteObject>{file("h/d/1", 5, 1000)} << FolderMarkers{{"h/d", 900}}
                                     << "h/"
                                     << "d" << FolderInfo{1, 5, 1000};
    // Folder "d" must not take in h/dd/1, so matching is by whole path component. Only h/d/1
    // counts, giving {1, 5, 1}.
    QTest::addRow("a name that is a prefix of another folder")
        << QList<RemoteObject>{file("h/d/1", 5, 1), file("h/dd/1", 7, 2)} << FolderMarkers{} << "h/"
        << "d" << FolderInfo{1, 5, 1};
    // A name with neither objects nor a marker gives all zeros rather than failing.
    QTest::addRow("unknown folder") << exampleObjects() << exampleMarkers() << "h/"
                                    << "none" << FolderInfo{0, 0, 0};
  }

  void folderInfo() {
    QFETCH(QList<RemoteObject>, objects);
    QFETCH(FolderMarkers, markers);
    QFETCH(QString, prefix);
    QFETCH(QString, name);
    QFETCH(FolderInfo, info);
    QCOMPARE(RemoteTree::folderInfo(prefix, name, objects, markers), info);
  }

  // breadcrumb lists the components of `prefix` that follow the home. prefixAtDepth keeps the
  // first `depth` crumbs and puts the home and a trailing slash back. With home "h/" and prefix
  // "h/a/b/c/", the crumbs are a, b, c, and depth 2 keeps a, b, giving "h/a/b/".
  void breadcrumbAndNavigation_data() {
    QTest::addColumn<QString>("homePrefix");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QStringList>("crumbs");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("navigated");

    QTest::addRow("empty home, depth 1") << ""
                                         << "a/b/" << QStringList{"a", "b"} << 1 << "a/";
    QTest::addRow("empty home, depth 0") << ""
                                         << "a/b/" << QStringList{"a", "b"} << 0 << "";
    QTest::addRow("home h, depth 2") << "h/"
                                     << "h/a/b/c/" << QStringList{"a", "b", "c"} << 2 << "h/a/b/";
    // Depth is clamped: a depth past the last crumb returns the whole prefix, and the next row's
    // negative depth returns the home.
    QTest::addRow("depth beyond the breadcrumb keeps it") << "h/"
                                                          << "h/a/b/" << QStringList{"a", "b"} << 9 << "h/a/b/";
    QTest::addRow("negative depth is the root") << "h/"
                                                << "h/a/" << QStringList{"a"} << -3 << "h/";
    // At the home itself the breadcrumb is empty, and any depth leads back to the home.
    QTest::addRow("at the root") << "h/"
                                 << "h/" << QStringList{} << 1 << "h/";
    // A prefix outside the home keeps all its components as crumbs, yet navigating still prepends
    // the home. So "x/y/" at depth 1 gives "h/x/", not "x/".
    QTest::addRow("outside home nothing is dropped") << "h/"
                                                     << "x/y/" << QStringList{"x", "y"} << 1 << "h/x/";
    // Empty components from a doubled slash are not crumbs, so depth 2 rebuilds "a/b/" with single
    // slashes.
    QTest::addRow("empty pieces dropped") << ""
                                          << "a//b/" << QStringList{"a", "b"} << 2 << "a/b/";
  }

  void breadcrumbAndNavigation() {
    QFETCH(QString, homePrefix);
    QFETCH(QString, prefix);
    QFETCH(QStringList, crumbs);
    QFETCH(int, depth);
    QFETCH(QString, navigated);
    QCOMPARE(RemoteTree::breadcrumb(prefix, homePrefix), crumbs);
    QCOMPARE(RemoteTree::prefixAtDepth(prefix, homePrefix, depth), navigated);
  }

  // homePrefixOf appends a slash to a name, but an empty name gives an empty prefix rather than
  // "/".
  void homePrefix() {
    QCOMPARE(RemoteTree::homePrefixOf(QString()), QString());
    QCOMPARE(RemoteTree::homePrefixOf(QStringLiteral("alice")), QStringLiteral("alice/"));
  }

  // Names spelt in two canonically equivalent ways ("é" as one character or as "e" and a
  // combining accent; the Angstrom sign and "Å") are one name wherever the tree compares them:
  // prefixes, markers, and the rename check. Compatibility forms ("ﬁ" and "fi") stay apart.
  void canonicalNames_data() {
    // Each row pairs two spellings, and `same` says whether sameName treats them as one name. The
    // slot then checks that the lookups, listings, breadcrumb and marker merging all agree with
    // that answer.
    QTest::addColumn<QString>("composed");
    QTest::addColumn<QString>("decomposed");
    QTest::addColumn<bool>("same");
    QTest::addRow("e acute") << QString::fromUtf8("caf\xc3\xa9") << QString::fromUtf8("cafe\xcc\x81") << true;
    QTest::addRow("two marks, either order of entry")
        << QString::fromUtf8("\xe1\xbb\x87") << QString::fromUtf8("e\xcc\xa3\xcc\x82") << true;
    QTest::addRow("Angstrom sign") << QString::fromUtf8("\xc3\x85") << QString::fromUtf8("\xe2\x84\xab") << true;
    QTest::addRow("Hangul syllable") << QString::fromUtf8("\xea\xb0\x80")
                                     << QString::fromUtf8("\xe1\x84\x80\xe1\x85\xa1") << true;
    // Both rows must stay apart: one pair is equal only under compatibility mapping, the other
    // differs only in case. So the comparison neither applies compatibility forms nor folds case.
    QTest::addRow("ligature is only compatible") << QString::fromUtf8("\xef\xac\x81") << "fi" << false;
    QTest::addRow("case differs") << "Docs"
                                  << "docs" << false;
  }

  void canonicalNames() {
    QFETCH(QString, composed);
    QFETCH(QString, decomposed);
    QFETCH(bool, same);
    // Both argument orders are checked, so the equivalence must not depend on which spelling comes
    // first.
    QCOMPARE(RemoteTree::sameName(composed, decomposed), same);
    QCOMPARE(RemoteTree::sameName(decomposed, composed), same);

    // The folder holds files spelt one way and a marker spelt the other.
    const QList<RemoteObject> objects{file(("h/" + decomposed + "/1").toUtf8(), 5, 100),
                                      file(("h/" + decomposed + "/sub/2").toUtf8(), 7, 200)};
    // The marker uses the composed spelling while both files use the decomposed one, so every
    // lookup below crosses spellings.
    const FolderMarkers markers{{"h/" + composed, 900}};
    // When the spellings are one name, the composed lookup finds both files (5 + 7 = 12 bytes) and
    // the marker's 900 beats the newest file's 200. When they differ, it sees only the marker: {0,
    // 0, 900}.
    QCOMPARE(RemoteTree::folderInfo("h/", composed, objects, markers),
             (same ? FolderInfo{2, 12, 900} : FolderInfo{0, 0, 900}));
    // The decomposed lookup always finds the files. The marker's 900 applies only when the
    // spellings match, otherwise the time is the newest file's 200.
    QCOMPARE(RemoteTree::folderInfo("h/", decomposed, objects, markers),
             (same ? FolderInfo{2, 12, 900} : FolderInfo{2, 12, 200}));
    // When the spellings match, the marker and the files make one folder entry. When they differ,
    // they make two.
    QCOMPARE(RemoteTree::foldersIn("h/", objects, markers).size(), qsizetype(same ? 1 : 2));
    // Shown at the folder as one spelling has it, the files the other spelling holds are there.
    QCOMPARE(RemoteTree::filesIn("h/" + composed + "/", objects).size(), qsizetype(same ? 1 : 0));
    QCOMPARE(RemoteTree::foldersIn("h/" + composed + "/", objects, markers),
             (same ? QStringList{"sub"} : QStringList{}));
    // A home spelt otherwise is still the home.
    QCOMPARE(RemoteTree::breadcrumb(composed + "/sub/", decomposed + "/"),
             (same ? QStringList{"sub"} : QStringList{composed, "sub"}));
    // A later marker of the same folder replaces the earlier one, spelling included.
    const FolderMarkers merged = RemoteTree::markersOf({{"h/" + composed, 1}, {"h/x", 2}, {"h/" + decomposed, 3}});
    // In the merged result the survivor sits where the later marker was, after h/x. So the earlier
    // entry is dropped rather than overwritten in its own position.
    const FolderMarkers expected = same ? FolderMarkers{{"h/x", 2}, {"h/" + decomposed, 3}}
                                        : FolderMarkers{{"h/" + composed, 1}, {"h/x", 2}, {"h/" + decomposed, 3}};
    QCOMPARE(merged, expected);
  }

  // remainderAfter gives the part of `key` after `prefix` when the key lies under it, comparing
  // canonically. It gives an empty string when the key is the folder itself, and nullopt when the
  // key is not under the prefix.
  void remainderAfter_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<std::optional<QString>>("rest");
    const QString nfc = QString::fromUtf8("caf\xc3\xa9");
    const QString nfd = QString::fromUtf8("cafe\xcc\x81");
    QTest::addRow("exact") << "h/a/x"
                           << "h/" << std::optional<QString>("a/x");
    QTest::addRow("empty prefix") << "h/a/x"
                                  << "" << std::optional<QString>("h/a/x");
    QTest::addRow("spelt otherwise") << "h/" + nfd + "/x"
                                     << "h/" + nfc + "/" << std::optional<QString>("x");
    QTest::addRow("key is the folder itself") << "h/" + nfd + "/"
                                              << "h/" + nfc + "/" << std::optional<QString>("");
    // The key's component continues past the folder name, so it names a different folder and the
    // result is nullopt.
    QTest::addRow("longer name") << "h/" + nfd + "s/x"
                                 << "h/" + nfc + "/" << std::optional<QString>();
    QTest::addRow("too few folders") << "h/x"
                                     << "h/a/" << std::optional<QString>();
    // Here the slash sits between the e and the combining mark, so the key's folder is "cafe" and
    // does not match the accented name in the prefix.
    QTest::addRow("accent is not a slash") << "h/cafe/\xcc\x81x"
                                           << "h/" + nfc + "/" << std::optional<QString>();
  }

  void remainderAfter() {
    QFETCH(QString, key);
    QFETCH(QString, prefix);
    QFETCH(std::optional<QString>, rest);
    QCOMPARE(RemoteTree::remainderAfter(key, prefix), rest);
  }

  // Going by the rows, trimmedName strips leading and trailing spaces and tabs, including no-break
  // and ideographic spaces, but not line breaks. isUsableName refuses an empty name and one
  // containing a slash.
  void names_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("trimmed");
    QTest::addColumn<bool>("usable");

    QTest::addRow("spaces and tabs") << " \tDocs \t"
                                     << "Docs" << true;
    QTest::addRow("no-break and ideographic spaces") << QString::fromUtf8(
                                                            "\xc2\xa0"
                                                            "a\xe3\x80\x80")
                                                     << "a" << true;
    // Line breaks survive trimming and the name still counts as usable.
    QTest::addRow("line breaks stay") << "\nDocs\n"
                                      << "\nDocs\n"
                                      << true;
    QTest::addRow("only blanks") << " \t "
                                 << "" << false;
    // A slash is refused even after trimming, since in a key it would split the name into two
    // components.
    QTest::addRow("a slash") << " a/b "
                             << "a/b" << false;
    QTest::addRow("inner spaces stay") << "  my docs "
                                       << "my docs" << true;
  }

  void names() {
    QFETCH(QString, typed);
    QFETCH(QString, trimmed);
    QFETCH(bool, usable);
    QCOMPARE(RemoteTree::trimmedName(typed), trimmed);
    // isUsableName is applied to the expected trimmed text, not the typed text, so it is tested
    // separately from trimming.
    QCOMPARE(RemoteTree::isUsableName(trimmed), usable);
  }

  // renamedKey replaces only the last slash-separated component with `name`, and lastComponent
  // returns that component. A key with no slash is all last component.
  void renamedKeys_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("renamed");
    QTest::addColumn<QString>("last");

    QTest::addRow("in a folder") << "h/a/x.txt"
                                 << "y.txt"
                                 << "h/a/y.txt"
                                 << "x.txt";
    QTest::addRow("at the root of all keys") << "x.txt"
                                             << "y.txt"
                                             << "y.txt"
                                             << "x.txt";
    // Renaming a key directly in the home works like any other: only the part after the last slash
    // changes.
    QTest::addRow("directly in home") << "h/x"
                                      << "z"
                                      << "h/z"
                                      << "x";
  }

  void renamedKeys() {
    QFETCH(QString, key);
    QFETCH(QString, name);
    QFETCH(QString, renamed);
    QFETCH(QString, last);
    QCOMPARE(RemoteTree::renamedKey(key, name), renamed);
    QCOMPARE(RemoteTree::lastComponent(key), last);
  }
};

}  // namespace kelvo

// QTEST_GUILESS_MAIN creates a QCoreApplication without a GUI and runs every private slot in turn.
QTEST_GUILESS_MAIN(kelvo::RemoteTreeTest)
#include "remote_tree_test.moc"
