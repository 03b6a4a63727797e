// What a drop of local files and folders uploads: files, empty folders, skipped names and links.
#include "desktop/state/upload_walk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace kelvo {

// Each test builds a tree in a fresh temporary folder and walks absolute paths; every relative
// path begins with the dropped item's own name.
class UploadWalkTest : public QObject {
  Q_OBJECT

 private:
  QString at(const QString& relative) const { return dir_->filePath(relative); }

  void makeFile(const QString& relative) const {
    // Parent folders are created first so that nested relative paths can be written.
    QVERIFY(QDir().mkpath(QFileInfo(at(relative)).path()));
    QFile f(at(relative));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // One byte, so that no file is empty.
    f.write("x");
  }

  void makeFolder(const QString& relative) const { QVERIFY(QDir().mkpath(at(relative))); }

  // Creates a symbolic link at relative pointing to target; a relative target such as ".."
  // resolves from the link's own folder.
  void makeLink(const QString& target, const QString& relative) const { QVERIFY(QFile::link(target, at(relative))); }

  // relativeFiles lists the relative paths of the files, sorted (the file system's order is its own).
  static QStringList relativeFiles(const UploadWalk& walk) {
    QStringList paths;
    for (const auto& f : walk.files) paths.append(f.relativePath);
    paths.sort();
    return paths;
  }

  // Optional so that init can replace it for each test, which removes the previous tree.
  std::optional<QTemporaryDir> dir_;

 private slots:
  void init() {
    dir_.emplace();
    QVERIFY(dir_->isValid());
  }

  void aDroppedFolderTree() {
    makeFile("Photos/a.jpg");
    makeFile("Photos/.DS_Store");
    makeFile("Photos/.hidden");
    makeFolder("Photos/Empty");
    makeFile("Photos/OnlyJunk/.DS_Store");
    makeFile("Photos/Deep/er/b.png");
    const UploadWalk walk = UploadWalk::of({at("Photos")});
    // .DS_Store is skipped but .hidden is kept, so not every dot-file counts as junk.
    QCOMPARE(relativeFiles(walk), (QStringList{"Photos/.hidden", "Photos/Deep/er/b.png", "Photos/a.jpg"}));
    // Empty is reported as an empty folder, while OnlyJunk, whose only file is skipped, is not
    // reported at all.
    QCOMPARE(walk.emptyFolders, QStringList{"Photos/Empty"});
    const auto a = std::find_if(walk.files.begin(), walk.files.end(),
                                [](const UploadWalk::File& f) { return f.relativePath == "Photos/a.jpg"; });
    // path is the absolute source on disk, while relativePath is the name the upload uses.
    QCOMPARE(a->path, at("Photos") + "/a.jpg");
  }

  void itemsInTheOrderGiven() {
    makeFile("one.txt");
    makeFile("two/inner.txt");
    makeFolder("three");
    // The missing path is skipped without error, the trailing slash on three still yields "three",
    // and results follow the input order, so two's file comes before one.txt.
    const UploadWalk walk = UploadWalk::of({at("two"), at("missing"), at("one.txt"), at("three") + "/"});
    QCOMPARE(walk.files.size(), 2);
    QCOMPARE(walk.files[0].relativePath, QStringLiteral("two/inner.txt"));
    QCOMPARE(walk.files[1].relativePath, QStringLiteral("one.txt"));
    QCOMPARE(walk.emptyFolders, QStringList{"three"});
  }

  // A folder emptied by skipped junk is not reported, unlike a folder that really is empty.
  void aFolderHoldingOnlyJunkGivesNothing() {
    makeFile("Only/.DS_Store");
    const UploadWalk walk = UploadWalk::of({at("Only")});
    QVERIFY(walk.files.isEmpty());
    QVERIFY(walk.emptyFolders.isEmpty());
  }

  void linksAreFollowed() {
    makeFile("elsewhere/real.txt");
    makeFile("target.txt");
    makeFolder("Drop");
    // A link to a folder is walked under the link's name, a link to a file is uploaded under the
    // link's name, and a dangling link yields nothing.
    makeLink(at("elsewhere"), "Drop/linked");
    makeLink(at("target.txt"), "Drop/file-link");
    makeLink(at("nowhere"), "Drop/dangling");
    const UploadWalk walk = UploadWalk::of({at("Drop")});
    QCOMPARE(relativeFiles(walk), (QStringList{"Drop/file-link", "Drop/linked/real.txt"}));
    QVERIFY(walk.emptyFolders.isEmpty());
  }

  void aLinkBackToAParentEndsTheWalk() {
    makeFile("Loop/a.txt");
    makeFile("Loop/sub/b.txt");
    // The links up, parent and self all lead back to a folder already being walked, so each real
    // file is reported once and the walk ends.
    makeLink(at("Loop"), "Loop/sub/up");
    makeLink("..", "Loop/sub/parent");
    makeLink(".", "Loop/self");
    const UploadWalk walk = UploadWalk::of({at("Loop")});
    QCOMPARE(relativeFiles(walk), (QStringList{"Loop/a.txt", "Loop/sub/b.txt"}));
    QVERIFY(walk.emptyFolders.isEmpty());
  }

  void eachDroppedItemIsWalkedOnItsOwn() {
    makeFile("A/sub/c.txt");
    // Nested drops are walked on their own and not merged: c.txt shows up once under each dropped
    // item's name.
    const UploadWalk walk = UploadWalk::of({at("A"), at("A/sub")});
    QCOMPARE(relativeFiles(walk), (QStringList{"A/sub/c.txt", "sub/c.txt"}));
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::UploadWalkTest)
#include "upload_walk_test.moc"
