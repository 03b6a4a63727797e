/*
 * Exercises ItemMap, which hands out identifiers for (path, folder-or-file) pairs and resolves
 * them back to entries. Each test builds maps on one JSON file in a fresh home. The file keeps a
 * "byId" object from identifier to path and folder flag, and a later ItemMap reloads it. The tests
 * cover adopting given identifiers, renaming or removing folder subtrees, and rejecting malformed
 * files whole. They also cover duplicate identifiers, a missing parent folder, concurrent callers
 * and the shared instance.
 */
#include "desktop/kit/item_map.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <thread>
#include <vector>

#include "tests/desktop/kit/temp_home.h"

namespace kelvo {
namespace {

// Each test gets a fresh home with its .kelvo folder already made, and url points at the map file
// inside it.
class ItemMapTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The folder must exist before any map is built: the missing-folder test shows that without it
    // changes stay in memory and the file is never written.
    makeKelvo();
    url = kelvo + QStringLiteral("/fp-ids.json");
  }

  // stored is the map as the file holds it.
  QJsonObject stored() const { return QJsonDocument::fromJson(readFile(url)).object(); }

  // Every ItemMap in a test is built on this one path, so a second map reads what the first one
  // saved.
  QString url;
};

using Entry = ItemMap::Entry;
// A is a folder name, a file name and a prefix of the sibling "AB", so rename and remove must
// match "A" and "A/…" exactly, not by bare prefix.
const QString A = QStringLiteral("A");

TEST_F(ItemMapTest, IdentifiersAreStablePerPathAndKind) {
  ItemMap map(url);
  const QString file = map.identifier(QStringLiteral("Docs/a.txt"), false);
  // A new identifier is uppercase hex in 8-4-4-4-12 groups.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                  .match(file)
                  .hasMatch())
      << file.toStdString();
  // The inode serves as a change marker: the check below expects an unchanged inode when a lookup
  // saves nothing.
  const ino_t saved = inodeOf(url);
  ASSERT_NE(saved, 0u);

  EXPECT_EQ(map.identifier(QStringLiteral("Docs/a.txt"), false), file);
  EXPECT_EQ(inodeOf(url), saved) << "a known item does not rewrite the file";

  // The same path as a folder is a different item and gets its own identifier.
  const QString folder = map.identifier(QStringLiteral("Docs/a.txt"), true);
  EXPECT_NE(folder, file);
  EXPECT_EQ(map.resolve(file), (Entry{QStringLiteral("Docs/a.txt"), false}));
  EXPECT_EQ(map.resolve(folder), (Entry{QStringLiteral("Docs/a.txt"), true}));
  // An unknown identifier gives nullopt rather than an error.
  EXPECT_EQ(map.resolve(QStringLiteral("unknown")), std::nullopt);
}

TEST_F(ItemMapTest, TheFileHoldsTheMapForTheNextProcess) {
  QString id;
  {
    ItemMap map(url);
    id = map.identifier(QStringLiteral("Photos"), true);
  }
  // The file holds exactly this object: byId, with one entry of path and folder flag for the
  // single item.
  const QJsonObject expected{
      {QStringLiteral("byId"), QJsonObject{{id, QJsonObject{{QStringLiteral("path"), QStringLiteral("Photos")},
                                                            {QStringLiteral("folder"), true}}}}}};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(modeOf(url), 0600);

  ItemMap next(url);
  EXPECT_EQ(next.resolve(id), (Entry{QStringLiteral("Photos"), true}));
  EXPECT_EQ(next.identifier(QStringLiteral("Photos"), true), id);
}

TEST_F(ItemMapTest, AdoptNeverReplacesAnIdentifier) {
  ItemMap map(url);
  // adopt records a caller-supplied identifier, and a fresh map built on the same file proves it
  // was saved at once.
  map.adopt(QStringLiteral("given-1"), QStringLiteral("p"), false);
  EXPECT_EQ(map.identifier(QStringLiteral("p"), false), QStringLiteral("given-1"));
  EXPECT_EQ(ItemMap(url).resolve(QStringLiteral("given-1")), (Entry{QStringLiteral("p"), false})) << "saved";

  map.adopt(QStringLiteral("given-2"), QStringLiteral("p"), false);  // the item has one already
  map.adopt(QStringLiteral("given-1"), QStringLiteral("q"), true);   // the identifier is taken
  // Both later adopts were ignored, so the map still holds one identifier for p.
  EXPECT_EQ(map.resolve(QStringLiteral("given-2")), std::nullopt);
  EXPECT_EQ(map.resolve(QStringLiteral("given-1")), (Entry{QStringLiteral("p"), false}));
  EXPECT_EQ(map.identifier(QStringLiteral("p"), false), QStringLiteral("given-1"));
}

TEST_F(ItemMapTest, RenamingAFolderMovesEverythingBelowIt) {
  ItemMap map(url);
  const QString folder = map.identifier(A, true);
  const QString x = map.identifier(QStringLiteral("A/x"), false);
  const QString y = map.identifier(QStringLiteral("A/y"), true);
  const QString z = map.identifier(QStringLiteral("A/y/z"), false);
  const QString sibling = map.identifier(QStringLiteral("AB"), false);
  const QString fileA = map.identifier(A, false);

  // A folder rename moves "A" and every path under "A/", so "A/y/z" becomes "B/y/z". "AB" and the
  // file "A" keep their paths.
  map.rename(A, QStringLiteral("B"), true);

  const std::pair<QString, Entry> expected[] = {
      {folder, {QStringLiteral("B"), true}},    {x, {QStringLiteral("B/x"), false}},
      {y, {QStringLiteral("B/y"), true}},       {z, {QStringLiteral("B/y/z"), false}},
      {sibling, {QStringLiteral("AB"), false}}, {fileA, {A, false}},
  };
  // Built after the rename, so it checks that the moved paths reached the file.
  ItemMap reloaded(url);
  for (const auto& [id, entry] : expected) {
    SCOPED_TRACE(entry.path.toStdString());
    EXPECT_EQ(map.resolve(id), entry);
    // The path-to-identifier index must follow the rename too, not only the identifier-to-entry
    // side.
    EXPECT_EQ(map.identifier(entry.path, entry.folder), id);
    EXPECT_EQ(reloaded.resolve(id), entry);
  }
  EXPECT_NE(map.identifier(QStringLiteral("A/x"), false), x) << "the old path is a new item";
}

TEST_F(ItemMapTest, RenamingAFileLeavesPathsBelowItAlone) {
  ItemMap map(url);
  const QString file = map.identifier(A, false);
  const QString below = map.identifier(QStringLiteral("A/x"), false);
  const QString folder = map.identifier(A, true);

  // A file rename changes only that one entry; the folder A and the path A/x stay where they were.
  map.rename(A, QStringLiteral("C"), false);
  EXPECT_EQ(map.resolve(file), (Entry{QStringLiteral("C"), false}));
  EXPECT_EQ(map.resolve(below), (Entry{QStringLiteral("A/x"), false}));
  EXPECT_EQ(map.resolve(folder), (Entry{A, true}));
}

TEST_F(ItemMapTest, RenamingAFolderIntoItsOwnChildKeepsTheIndexWhole) {
  ItemMap map(url);
  const QString outer = map.identifier(A, true);
  const QString inner = map.identifier(QStringLiteral("A/sub"), true);

  // The outer folder takes the path the inner one had, so the index must not let the old A/sub
  // entry overwrite or drop the new one.
  map.rename(A, QStringLiteral("A/sub"), true);  // A -> A/sub while A/sub -> A/sub/sub
  EXPECT_EQ(map.resolve(outer), (Entry{QStringLiteral("A/sub"), true}));
  EXPECT_EQ(map.resolve(inner), (Entry{QStringLiteral("A/sub/sub"), true}));
  // The path A/sub now finds the outer folder, and the inner folder moves to A/sub/sub.
  EXPECT_EQ(map.identifier(QStringLiteral("A/sub"), true), outer);
  EXPECT_EQ(map.identifier(QStringLiteral("A/sub/sub"), true), inner);
}

TEST_F(ItemMapTest, RemovingAFolderForgetsEverythingBelowIt) {
  ItemMap map(url);
  const QString gone[] = {map.identifier(A, true), map.identifier(QStringLiteral("A/x"), false),
                          map.identifier(QStringLiteral("A/y/z"), false)};
  const QString kept[] = {map.identifier(QStringLiteral("AB"), true), map.identifier(A, false)};

  // Removing folder A drops A and everything under "A/", but keeps the folder "AB" and the file
  // "A".
  map.remove(A, true);
  ItemMap reloaded(url);
  for (const QString& id : gone) {
    EXPECT_EQ(map.resolve(id), std::nullopt);
    EXPECT_EQ(reloaded.resolve(id), std::nullopt);
  }
  for (const QString& id : kept) EXPECT_NE(reloaded.resolve(id), std::nullopt);
  // A path forgotten by remove gets a fresh identifier when asked for again.
  EXPECT_NE(map.identifier(QStringLiteral("A/x"), false), gone[1]);
}

TEST_F(ItemMapTest, AnInvalidFileGivesAnEmptyMapThatTheNextChangeOverwrites) {
  // Each file is malformed differently: not JSON, a top-level array, a non-object byId, no byId,
  // an entry without folder, a non-boolean folder, a non-string path, a non-object entry. The
  // fifth case shows one bad entry discards even the valid K1.
  const QByteArray files[] = {
      "not JSON",
      R"(["byId"])",
      R"({"byId":[]})",
      R"({"ids":{}})",
      R"({"byId":{"K1":{"path":"p","folder":false},"K2":{"path":"q"}}})",
      R"({"byId":{"K1":{"path":"p","folder":"yes"}}})",
      R"({"byId":{"K1":{"path":7,"folder":true}}})",
      R"({"byId":{"K1":"p"}})",
  };
  for (const QByteArray& file : files) {
    SCOPED_TRACE(file.toStdString());
    writeFile(url, file);
    ItemMap map(url);
    EXPECT_EQ(map.resolve(QStringLiteral("K1")), std::nullopt);
    const QString id = map.identifier(QStringLiteral("n"), false);
    // The first change rewrites the file, so only the new identifier remains in it.
    EXPECT_EQ(stored().value(QStringLiteral("byId")).toObject().keys(), QStringList{id});
  }
}

TEST_F(ItemMapTest, TwoIdentifiersForOneItemIndexTheOneSortingLast) {
  // Two identifiers name the same file p, and the path index keeps "B", the one sorting last.
  writeFile(url, R"({"byId":{"B":{"path":"p","folder":false},"A":{"path":"p","folder":false}}})");
  ItemMap map(url);
  EXPECT_EQ(map.identifier(QStringLiteral("p"), false), QStringLiteral("B"));
  // The losing identifier still resolves, so no entry is dropped from byId.
  EXPECT_EQ(map.resolve(QStringLiteral("A")), (Entry{QStringLiteral("p"), false}));
}

TEST_F(ItemMapTest, WithoutTheFolderChangesStayInMemory) {
  // With .kelvo gone the map cannot save, yet it still answers from memory and does not recreate
  // the folder.
  QDir(kelvo).removeRecursively();
  ItemMap map(url);
  const QString id = map.identifier(QStringLiteral("p"), false);
  EXPECT_EQ(map.resolve(id), (Entry{QStringLiteral("p"), false}));
  EXPECT_FALSE(QFile::exists(kelvo));
}

TEST_F(ItemMapTest, ConcurrentCallersAgreeOnIdentifiers) {
  ItemMap map(url);
  constexpr int threads = 4;
  constexpr int paths = 40;
  std::vector<std::vector<QString>> seen(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Four threads ask for the same 40 items in the same order, with even numbers as folders.
    // Every thread must see the same identifiers, so no item gets two.
    workers.emplace_back([&, t] {
      for (int i = 0; i < paths; ++i) seen[t].push_back(map.identifier(QString::number(i), i % 2 == 0));
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 1; t < threads; ++t) EXPECT_EQ(seen[t], seen[0]);
  // A fresh map reads the concurrent result back from the file.
  EXPECT_EQ(ItemMap(url).identifier(QStringLiteral("7"), false), seen[0][7]);
}

TEST_F(ItemMapTest, SharedUsesTheFileOfTheRealHome) {
  // The file is written before shared() is first used here, and TempHome points the real home at
  // the test folder.
  writeFile(url, R"({"byId":{"K":{"path":"shared","folder":true}}})");
  EXPECT_EQ(ItemMap::shared().resolve(QStringLiteral("K")), (Entry{QStringLiteral("shared"), true}));
}

}  // namespace
}  // namespace kelvo
