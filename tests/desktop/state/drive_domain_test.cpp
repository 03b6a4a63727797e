// DriveDomain on real files in a temporary home: the drive folder, GTK's bookmarks and KDE's
// places edited around the user's own entries, the registration record, and the commands on the
// control socket.
#include "desktop/state/drive_domain.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include "desktop/kit/drive_config.h"
#include "desktop/kit/drive_socket.h"
#include "desktop/kit/identifiers.h"
#include "tests/desktop/state/drive_listener.h"

namespace kelvo {
namespace {

// Gives an empty array both for a missing file and for an empty one, so tests that expect
// QByteArray() cannot tell the two apart; where that matters they check with QFileInfo::exists.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first, so a test can plant files under .config or .local/share in a
// fresh home. It succeeds only if the whole array was written.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file type,
// so a folder made 0700 compares equal to 0700. stat follows links, so for a link this reports the
// target's mode. It returns -1 when stat fails, for example on a missing path.
int modeOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// KDE_PLACES is a places file as Dolphin leaves it: namespaces, icons, KDE's metadata and a
// separator, and the user's Home and Trash.
const QByteArray KDE_PLACES = readFile(QStringLiteral(KELVO_TEST_DATA "/user-places.xbel"));

// Place is one bookmark of a places file as a sidebar shows it.
struct Place {
  QString href;
  QString title;
  friend bool operator==(const Place&, const Place&) = default;
};

// Reduces a places file to the href and title of each bookmark in document order, so comparisons
// ignore formatting, namespaces and metadata. Unparsable XML gives an empty list, the same as a
// file without bookmarks.
QList<Place> placesOf(const QByteArray& xbel) {
  QDomDocument document;
  if (!document.setContent(xbel)) return {};
  QList<Place> places;
  const QDomNodeList bookmarks = document.elementsByTagName(QStringLiteral("bookmark"));
  for (int i = 0; i < bookmarks.size(); ++i) {
    const QDomElement b = bookmarks.at(i).toElement();
    places.append({b.attribute(QStringLiteral("href")), b.firstChildElement(QStringLiteral("title")).text()});
  }
  return places;
}

// QCoro::waitFor runs an event loop until the task finishes, so each step of a test sees the files
// exactly as the previous call left them.
DomainOutcome awaited(QCoro::Task<DomainOutcome> task) { return QCoro::waitFor(std::move(task)); }

}  // namespace
}  // namespace kelvo

namespace kelvo {

class DriveDomainTest : public QObject {
  Q_OBJECT

 private:
  // Kept optional so that init can emplace a fresh directory before every test function; emplacing
  // destroys the previous directory together with its files.
  std::optional<QTemporaryDir> root;
  DrivePlaces places;

  // usePlaces puts the registration under `homeName` in the temporary root.
  void usePlaces(const QString& homeName = QStringLiteral("home")) {
    // For example, homeName "my home #1" gives <root>/my home #1, with GTK's bookmarks under
    // .config/gtk-3.0 and KDE's places under .local/share, the layout standard() produces when no
    // XDG variables are set.
    const QString home = root->filePath(homeName);
    QDir().mkpath(home);
    places = {home, home + QStringLiteral("/.config/gtk-3.0/bookmarks"),
              home + QStringLiteral("/.local/share/user-places.xbel")};
  }

  QStringList domains(DriveDomain& domain) { return QCoro::waitFor(domain.domains()); }

 private slots:
  // Runs before each test function, so every test starts with an empty home and no bookmark files.
  void init() {
    root.emplace();
    usePlaces();
  }

  void standardPlacesFollowTheHomeAndTheXdgFolders() {
    // The environment and overrideRealHome are restored right after both place sets are built and
    // before any QCOMPARE, because a failed comparison returns from the test at once and would
    // leave them changed for the tests that follow.
    const QByteArray savedHome = qgetenv("HOME"), savedConfig = qgetenv("XDG_CONFIG_HOME"),
                     savedData = qgetenv("XDG_DATA_HOME");
    const QString home = root->filePath(QStringLiteral("someone"));
    qputenv("HOME", QFile::encodeName(home));
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    DriveConfig::overrideRealHome(home);
    const DrivePlaces standard = DrivePlaces::standard();
    // With the XDG variables set, only the GTK and KDE files move; the drive folder, registration
    // and socket follow home alone, as the checks on standard show.
    qputenv("XDG_CONFIG_HOME", "/elsewhere/config");
    qputenv("XDG_DATA_HOME", "/elsewhere/data");
    const DrivePlaces xdg = DrivePlaces::standard();
    DriveConfig::overrideRealHome(QString());
    for (auto [name, value] :
         {std::pair{"HOME", savedHome}, {"XDG_CONFIG_HOME", savedConfig}, {"XDG_DATA_HOME", savedData}}) {
      // A null saved value means the variable was unset, so it is unset again rather than set to
      // an empty string.
      if (value.isNull())
        qunsetenv(name);
      else
        qputenv(name, value);
    }

    QCOMPARE(standard.home, home);
    QCOMPARE(standard.driveFolder(), home + "/KelvoDrive");
    QCOMPARE(standard.registration(), home + "/.kelvo/domain.json");
    QCOMPARE(standard.controlSocket(), home + "/.kelvo/drive.sock");
    QCOMPARE(standard.gtkBookmarks, home + "/.config/gtk-3.0/bookmarks");
    QCOMPARE(standard.kdePlaces, home + "/.local/share/user-places.xbel");
    QCOMPARE(xdg.gtkBookmarks, QStringLiteral("/elsewhere/config/gtk-3.0/bookmarks"));
    QCOMPARE(xdg.kdePlaces, QStringLiteral("/elsewhere/data/user-places.xbel"));
  }

  void addAndRemoveLeaveTheUsersEntriesAsTheyWere_data() {
    QTest::addColumn<QString>("homeName");
    QTest::addColumn<QString>("escapedHome");
    QTest::addColumn<QByteArray>("bookmarks");
    QTest::addRow("plain home, bookmarks ending in a line feed")
        << "home"
        << "home" << QByteArray("file:///srv/music Musica\nsftp://nas/share NAS\n");
    QTest::addRow("spaces and # in the home, last line without line feed")
        << "my home #1"
        << "my%20home%20%231" << QByteArray("file:///srv/music Musica\nfile:///srv/a%20b");
    QTest::addRow("accented home, no bookmarks yet") << "casa-é"
                                                     << "casa-%C3%A9" << QByteArray();
  }

  void addAndRemoveLeaveTheUsersEntriesAsTheyWere() {
    QFETCH(QString, homeName);
    QFETCH(QString, escapedHome);
    QFETCH(QByteArray, bookmarks);
    usePlaces(homeName);
    // Only the home name is escaped here, by escapedHome; the temporary root's path is taken as it
    // is.
    const QByteArray uri = "file://" + QFile::encodeName(root->path()) + '/' + escapedHome.toLatin1() + "/KelvoDrive";
    QVERIFY(writeFile(places.gtkBookmarks, bookmarks));
    QVERIFY(writeFile(places.kdePlaces, KDE_PLACES));
    const QList<Place> userPlaces = placesOf(KDE_PLACES);
    // The sample holds the user's Home and Trash, so there are two bookmarks, and the domain's
    // entry must follow them.
    QCOMPARE(userPlaces.size(), 2);

    DriveDomain domain(places);
    QCOMPARE(domains(domain), QStringList());
    QVERIFY(awaited(domain.add()).isDone());

    QVERIFY(QFileInfo(places.driveFolder()).isDir());
    QCOMPARE(modeOf(places.driveFolder()), 0700);
    const QByteArray separator = bookmarks.isEmpty() || bookmarks.endsWith('\n') ? "" : "\n";
    QCOMPARE(readFile(places.gtkBookmarks), bookmarks + separator + uri + " Kelvo Drive\n");
    const QByteArray kde = readFile(places.kdePlaces);
    QCOMPARE(placesOf(kde), (userPlaces + QList<Place>{{QString::fromLatin1(uri), QStringLiteral("Kelvo Drive")}}));
    // Besides the bookmark list, the rewrite must keep the original icon, KDE's metadata ID and
    // the separator.
    QVERIFY(kde.contains(R"(<bookmark:icon name="user-home"/>)"));
    QVERIFY(kde.contains("<ID>1700000000/0</ID>"));
    QVERIFY(kde.contains("<separator/>"));
    // domains() reads the registered identifier back from this JSON record.
    const QJsonObject record = QJsonDocument::fromJson(readFile(places.registration())).object();
    QCOMPARE(record.value("identifier").toString(), QString::fromLatin1(driveIdentifier));
    QCOMPARE(record.value("displayName").toString(), QStringLiteral("Kelvo Drive"));
    QCOMPARE(record.value("folder").toString(), places.driveFolder());
    QCOMPARE(domains(domain), QStringList{QString::fromLatin1(driveIdentifier)});

    QVERIFY(awaited(domain.remove()).isDone());
    // remove takes out only the domain's line, so the line feed that add inserted stays, and the
    // result differs from the original by that byte when the original lacked one.
    QCOMPARE(readFile(places.gtkBookmarks), bookmarks + separator);
    QCOMPARE(placesOf(readFile(places.kdePlaces)), userPlaces);
    QVERIFY(readFile(places.kdePlaces).contains(R"(<bookmark:icon name="user-home"/>)"));
    QVERIFY(!QFileInfo::exists(places.driveFolder()));
    QVERIFY(!QFileInfo::exists(places.registration()));
    QCOMPARE(domains(domain), QStringList());
  }

  // The user already has the drive folder bookmarked: in GTK under their own title, in KDE by
  // pointing the Trash bookmark at it. add must treat these as present and write nothing, remove
  // must leave them, and a folder that existed before add is kept.
  void theUsersOwnEntriesForTheFolderAreNeitherDoubledNorRemoved() {
    const QByteArray uri = QUrl::fromLocalFile(places.driveFolder()).toEncoded();
    const QByteArray bookmarks = "file:///srv/music\n" + uri + " Il mio drive\n";
    QByteArray kde = KDE_PLACES;
    kde.replace("trash:/", uri);
    QVERIFY(writeFile(places.gtkBookmarks, bookmarks));
    QVERIFY(writeFile(places.kdePlaces, kde));
    QVERIFY(QDir().mkpath(places.driveFolder()));

    DriveDomain domain(places);
    QVERIFY(awaited(domain.add()).isDone());
    // Byte-for-byte equality below shows that neither add, first or second, changed either file.
    QVERIFY(awaited(domain.add()).isDone());  // again: still nothing to add
    QCOMPARE(readFile(places.gtkBookmarks), bookmarks);
    QCOMPARE(readFile(places.kdePlaces), kde);
    QVERIFY(awaited(domain.remove()).isDone());
    QCOMPARE(readFile(places.gtkBookmarks), bookmarks);
    QCOMPARE(readFile(places.kdePlaces), kde);
    QVERIFY2(QFileInfo(places.driveFolder()).isDir(), "a folder the user had stays");
  }

  void addingTwiceAddsOnceAndRemovalUndoesBoth() {
    DriveDomain domain(places);
    QVERIFY(awaited(domain.add()).isDone());
    QVERIFY(awaited(domain.add()).isDone());
    // Counts occurrences of the folder name in the file; one means a single entry after two adds.
    QCOMPARE(readFile(places.gtkBookmarks).count("KelvoDrive"), 1);
    QVERIFY(awaited(domain.remove()).isDone());
    // With no files beforehand, removal leaves an empty bookmarks file, and the folder add created
    // is deleted.
    QCOMPARE(readFile(places.gtkBookmarks), QByteArray());
    QVERIFY(!QFileInfo::exists(places.driveFolder()));
  }

  // remove drops the registration but deletes the drive folder only when it is empty, so a user's
  // file inside keeps the folder.
  void filesInTheDriveFolderKeepIt() {
    DriveDomain domain(places);
    QVERIFY(awaited(domain.add()).isDone());
    QVERIFY(writeFile(places.driveFolder() + "/nota.txt", "mine"));
    QVERIFY(awaited(domain.remove()).isDone());
    QCOMPARE(readFile(places.driveFolder() + "/nota.txt"), QByteArray("mine"));
    QCOMPARE(domains(domain), QStringList());
  }

  // A places file that is missing, truncated or not XBEL is never created or rewritten, while the
  // GTK entry is still added and removed.
  void missingAndBrokenPlacesFilesAreLeftAlone_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addRow("no places file: KDE makes its defaults itself") << false << QByteArray();
    QTest::addRow("not XML") << true << QByteArray("<xbel><bookmark href=");
    QTest::addRow("another document") << true << QByteArray("<html><body/></html>\n");
  }

  void missingAndBrokenPlacesFilesAreLeftAlone() {
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    if (exists) QVERIFY(writeFile(places.kdePlaces, content));
    DriveDomain domain(places);
    QVERIFY(awaited(domain.add()).isDone());
    QCOMPARE(QFileInfo::exists(places.kdePlaces), exists);
    if (exists) QCOMPARE(readFile(places.kdePlaces), content);
    QVERIFY(readFile(places.gtkBookmarks).endsWith("/KelvoDrive Kelvo Drive\n"));
    QVERIFY(awaited(domain.remove()).isDone());
    if (exists) QCOMPARE(readFile(places.kdePlaces), content);
  }

  // The bookmarks path is a link into a dotfiles folder: add and remove must write through it to
  // the target, leave the link a link and keep the target's 0644 mode.
  void aLinkedBookmarksFileStaysALinkWithItsMode() {
    const QString target = root->filePath(QStringLiteral("dotfiles/gtk-bookmarks"));
    QVERIFY(writeFile(target, "file:///srv/music Musica\n"));
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);
    QDir().mkpath(QFileInfo(places.gtkBookmarks).path());
    QVERIFY(QFile::link(target, places.gtkBookmarks));

    DriveDomain domain(places);
    QVERIFY(awaited(domain.add()).isDone());
    QVERIFY(QFileInfo(places.gtkBookmarks).isSymLink());
    QVERIFY(readFile(target).endsWith("/KelvoDrive Kelvo Drive\n"));
    QCOMPARE(modeOf(target), 0644);
    QVERIFY(awaited(domain.remove()).isDone());
    QVERIFY(QFileInfo(places.gtkBookmarks).isSymLink());
    QCOMPARE(readFile(target), QByteArray("file:///srv/music Musica\n"));
  }

  // Each row blocks add at a different step: a file where the folder goes makes mkdir fail; a
  // folder where the bookmarks file goes makes the read fail after the drive folder was made. %1
  // becomes the home path.
  void aFailedAddLeavesNothingBehind_data() {
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("failure");
    QTest::addRow("a file where the drive folder goes") << "folder"
                                                        << "mkdir %1/KelvoDrive: Not a directory";
    QTest::addRow("a folder where the bookmarks file goes") << "bookmarks"
                                                            << "read %1/.config/gtk-3.0/bookmarks: Is a directory";
  }

  void aFailedAddLeavesNothingBehind() {
    QFETCH(QString, blocked);
    QFETCH(QString, failure);
    if (blocked == "folder") QVERIFY(writeFile(places.driveFolder(), "not a folder"));
    if (blocked == "bookmarks") QVERIFY(QDir().mkpath(places.gtkBookmarks));
    QVERIFY(writeFile(places.kdePlaces, KDE_PLACES));

    DriveDomain domain(places);
    // A refused add must roll back everything: KDE's file is untouched, no record is written, and
    // the detail is the description behind a "DriveDomain error " prefix.
    const DomainOutcome added = awaited(domain.add());
    QCOMPARE(added.status, DomainOutcome::Status::Refused);
    QCOMPARE(added.error.description, failure.arg(places.home));
    QVERIFY(added.error.detail.startsWith("DriveDomain error "));
    QVERIFY(added.error.detail.endsWith(added.error.description));
    QCOMPARE(readFile(places.kdePlaces), KDE_PLACES);
    QVERIFY(!QFileInfo::exists(places.registration()));
    // Only this row can check the folder: in the other the blocking file sits at that path, so it
    // exists either way.
    if (blocked == "bookmarks") QVERIFY2(!QFileInfo::exists(places.driveFolder()), "the folder it made is gone again");
    QCOMPARE(domains(domain), QStringList());
  }

  void removingWhatIsNotRegisteredIsRefused() {
    DriveDomain domain(places);
    const DomainOutcome removed = awaited(domain.remove());
    QCOMPARE(removed.status, DomainOutcome::Status::Refused);
    QCOMPARE(removed.error.description, QStringLiteral("Kelvo Drive non è registrato"));
  }

  // A record whose folder is a number is no registration, even with the right identifier.
  void aRecordOfAnotherShapeIsNoRegistration() {
    QVERIFY(writeFile(places.registration(), R"({"identifier":"ch.kelvo.drive","folder":7})"));
    DriveDomain domain(places);
    QCOMPARE(domains(domain), QStringList());
  }

  // The commands travel as lines over the socket in .kelvo. With no listener the outcome is
  // NoListener, and it is so again after the scope ends, since the listener's destructor closes
  // and unlinks the socket.
  void commandsReachAListeningExtension() {
    QVERIFY(QDir().mkpath(places.home + "/.kelvo"));
    DriveDomain domain(places);
    QCOMPARE(domain.signalWorkingSet().status, DomainOutcome::Status::NoListener);
    {
      DriveListener listener(places.controlSocket());
      QVERIFY(listener.listening());
      QVERIFY(domain.signalWorkingSet().isDone());
      QVERIFY(domain.reimportAll().isDone());
      QVERIFY(domain.signalWorkingSet().isDone());
      QCOMPARE(listener.take(), (QStringList{"signal-working-set", "reimport-all", "signal-working-set"}));
    }
    QCOMPARE(domain.reimportAll().status, DomainOutcome::Status::NoListener);
  }

  void aSocketNobodyAcceptsOnIsNoListener() {
    QVERIFY(QDir().mkpath(places.home + "/.kelvo"));
    // A socket file left behind by an extension that died: bound once, nobody listening now.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The path is copied without a terminating NUL; the zero-initialised sun_path supplies it, and
    // sizeof(address) passes the whole structure.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(places.controlSocket());
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // Bound but never listened on, then closed, the socket file stays on disk and a connect to it
    // is refused.
    QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    DriveDomain domain(places);
    QCOMPARE(domain.signalWorkingSet().status, DomainOutcome::Status::NoListener);

    // A listener that runs as another user hears nothing.
    if (::geteuid() == 0) {
      // This block runs only as root, since only root can switch users. The shared folder is made
      // world-writable so that the child, once it has dropped to another user, can bind its socket
      // there.
      QTemporaryDir shared;  // in the temporary folder itself, so another user can reach it
      QCOMPARE(::chmod(QFile::encodeName(shared.path()).constData(), 0777), 0);
      const QString foreign = shared.filePath(QStringLiteral("drive.sock"));
      // The pipe makes the parent wait until the child's listener is up before sending: the child
      // writes 'y' then, or 'n' if switching users or listening failed.
      int ready[2];
      QCOMPARE(::pipe(ready), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(ready[0]);
        char ok = 'n';
        // The group is set before the user, because after setuid the child can no longer change
        // it. pause keeps the listener open until the parent kills it, and _exit skips the test
        // framework's teardown in the child.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
          DriveListener other(foreign);
          ok = other.listening() ? 'y' : 'n';
          (void)::write(ready[1], &ok, 1);
          ::pause();
        }
        (void)::write(ready[1], &ok, 1);
        ::_exit(1);
      }
      ::close(ready[1]);
      char ok = 0;
      const bool answered = ::read(ready[0], &ok, 1) == 1;
      const auto sent = sendDriveCommand(foreign, SIGNAL_WORKING_SET);
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(ready[0]);
      // These checks come only after the child has been killed and reaped, because a failed
      // QVERIFY returns at once and would leave the child paused.
      QVERIFY(answered && ok == 'y');
      QVERIFY(sent.has_value());
      QCOMPARE(*sent, Delivery::NoListener);
    }

    // A home so deep that no socket address holds the path.
    places.home = root->filePath(QString(120, u'h'));
    // A 120-character folder name makes the socket path longer than sun_path can hold, and the
    // domain must report NoListener.
    QCOMPARE(DriveDomain(places).reimportAll().status, DomainOutcome::Status::NoListener);
  }
};

}  // namespace kelvo

// Runs the tests with a QCoreApplication, which gives QCoro::waitFor its event loop without a
// display.
QTEST_GUILESS_MAIN(kelvo::DriveDomainTest)
#include "drive_domain_test.moc"
