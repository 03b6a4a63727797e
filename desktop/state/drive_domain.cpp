#include "desktop/state/drive_domain.h"

#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/kit/drive_config.h"
#include "desktop/kit/drive_process.h"
#include "desktop/kit/drive_socket.h"
#include "desktop/kit/identifiers.h"
#include "desktop/kit/safe_file.h"
#include "desktop/state/core_bridge.h"

namespace kelvo {
namespace {

// Sidebar files and the record are small; anything far larger is not one of them.
constexpr qsizetype maxPlacesBytes = 16 * 1024 * 1024;
constexpr qsizetype maxRecordBytes = 64 * 1024;

// registrationLock keeps two requests of this process from editing the same files at once.
std::mutex registrationLock;

template <typename T = void>
using Step = std::expected<T, FileError>;

DomainOutcome refusal(const FileError& error) {
  const QString description = toString(error);
  return DomainOutcome::refused(
      {description, QStringLiteral("DriveDomain error %1: %2").arg(error.code).arg(description)});
}

// --- the record ---

// Registration is what an add did, so that a removal undoes exactly that.
struct Registration {
  QString folder;
  bool createdFolder = false;
  bool addedGtkBookmark = false;
  bool addedKdePlace = false;
};

std::optional<Registration> readRegistration(const QString& path) {
  const auto bytes = readWholeFile(path, maxRecordBytes);
  if (!bytes) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(*bytes);
  const QJsonObject o = document.object();
  if (!document.isObject() || o.value(u"identifier").toString() != QLatin1String(driveIdentifier) ||
      !o.value(u"folder").isString()) {
    return std::nullopt;
  }
  Registration r{o.value(u"folder").toString()};
  for (auto [key, flag] :
       {std::pair{u"createdFolder", &r.createdFolder}, std::pair{u"addedGtkBookmark", &r.addedGtkBookmark},
        std::pair{u"addedKdePlace", &r.addedKdePlace}}) {
    const QJsonValue value = o.value(QStringView(key));
    if (!value.isBool()) return std::nullopt;
    *flag = value.toBool();
  }
  return r;
}

Step<> writeRegistration(const QString& path, const Registration& r) {
  const QJsonObject o{{QStringLiteral("identifier"), QLatin1String(driveIdentifier)},
                      {QStringLiteral("displayName"), QLatin1String(DriveDomain::DRIVE_NAME)},
                      {QStringLiteral("folder"), r.folder},
                      {QStringLiteral("createdFolder"), r.createdFolder},
                      {QStringLiteral("addedGtkBookmark"), r.addedGtkBookmark},
                      {QStringLiteral("addedKdePlace"), r.addedKdePlace}};
  return writeFileAtomically(path, QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// --- the user's files ---

// UserFile is a file of the user's desktop that is edited in place: read whole, written back
// atomically to where a symbolic link points (a dotfile manager's link stays a link), with the
// mode it had.
struct UserFile {
  QString target;                     // the path written
  std::optional<QByteArray> content;  // none: the file does not exist
  unsigned mode = 0600;               // for a new file: private

  static Step<UserFile> read(const QString& path) {
    UserFile file{path, std::nullopt};
    const QFileInfo info(path);
    if (info.isSymLink() && info.exists()) file.target = info.canonicalFilePath();
    auto bytes = readWholeFile(file.target, maxPlacesBytes);
    if (!bytes) {
      if (bytes.error().code == ENOENT) return file;
      return std::unexpected(bytes.error());
    }
    file.content = std::move(*bytes);
    struct stat st {};
    if (::stat(QFile::encodeName(file.target).constData(), &st) == 0) file.mode = st.st_mode & 07777;
    return file;
  }

  Step<> write(const QByteArray& bytes) const {
    if (!content) {
      if (auto made = makeFolders(QFileInfo(target).absolutePath()); !made) return made;
    }
    return writeFileAtomically(target, bytes, mode);
  }
};

// pointsAt is true when `uri` (as a sidebar file writes it) names the local folder `folder`.
bool pointsAt(const QByteArray& uri, const QString& folder) {
  const QUrl url = QUrl::fromEncoded(uri);
  return url.isLocalFile() && QDir::cleanPath(url.toLocalFile()) == folder;
}

QByteArray uriOf(const QString& folder) { return QUrl::fromLocalFile(folder).toEncoded(); }

// GTK's bookmarks: one entry a line, the URI, optionally a space and the name shown.

QByteArray gtkUriOf(const QByteArray& line) {
  const qsizetype space = line.indexOf(' ');
  return space < 0 ? line : line.left(space);
}

// addGtkBookmark appends the drive's line unless some line names the folder; true when added.
Step<bool> addGtkBookmark(const QString& path, const QString& folder) {
  auto file = UserFile::read(path);
  if (!file) return std::unexpected(file.error());
  QByteArray content = file->content.value_or(QByteArray());
  for (const QByteArray& line : content.split('\n')) {
    if (pointsAt(gtkUriOf(line), folder)) return false;
  }
  if (!content.isEmpty() && !content.endsWith('\n')) content += '\n';
  content += uriOf(folder) + ' ' + DriveDomain::DRIVE_NAME + '\n';
  if (auto written = file->write(content); !written) return std::unexpected(written.error());
  return true;
}

// removeGtkBookmark drops the lines that name the folder; every other byte stays.
Step<> removeGtkBookmark(const QString& path, const QString& folder) {
  auto file = UserFile::read(path);
  if (!file) return std::unexpected(file.error());
  if (!file->content) return {};
  QList<QByteArray> lines = file->content->split('\n');
  const qsizetype before = lines.size();
  lines.removeIf([&](const QByteArray& line) { return pointsAt(gtkUriOf(line), folder); });
  if (lines.size() == before) return {};
  return file->write(lines.join('\n'));
}

// KDE's places: an XBEL document whose top-level <bookmark href="..."> elements are the places.

std::optional<QDomDocument> parsePlaces(const QByteArray& content) {
  QDomDocument document;
  if (!document.setContent(content) || document.documentElement().tagName() != u"xbel") return std::nullopt;
  return document;
}

QList<QDomElement> placesAt(const QDomDocument& document, const QString& folder) {
  QList<QDomElement> found;
  const QDomNodeList bookmarks = document.elementsByTagName(QStringLiteral("bookmark"));
  for (int i = 0; i < bookmarks.size(); ++i) {
    const QDomElement bookmark = bookmarks.at(i).toElement();
    if (pointsAt(bookmark.attribute(QStringLiteral("href")).toUtf8(), folder)) found.append(bookmark);
  }
  return found;
}

// addKdePlace adds the drive's bookmark to an existing places file that has none for the
// folder; true when added.
Step<bool> addKdePlace(const QString& path, const QString& folder) {
  auto file = UserFile::read(path);
  if (!file) return std::unexpected(file.error());
  if (!file->content) return false;
  std::optional<QDomDocument> document = parsePlaces(*file->content);
  if (!document || !placesAt(*document, folder).isEmpty()) return false;
  QDomElement bookmark = document->createElement(QStringLiteral("bookmark"));
  bookmark.setAttribute(QStringLiteral("href"), QString::fromLatin1(uriOf(folder)));
  QDomElement title = document->createElement(QStringLiteral("title"));
  title.appendChild(document->createTextNode(QString::fromLatin1(DriveDomain::DRIVE_NAME)));
  bookmark.appendChild(title);
  document->documentElement().appendChild(bookmark);
  if (auto written = file->write(document->toByteArray(1)); !written) return std::unexpected(written.error());
  return true;
}

// removeKdePlace removes the bookmarks that name the folder; a file that is gone or no longer
// parses has none to remove.
Step<> removeKdePlace(const QString& path, const QString& folder) {
  auto file = UserFile::read(path);
  if (!file) return std::unexpected(file.error());
  if (!file->content) return {};
  std::optional<QDomDocument> document = parsePlaces(*file->content);
  if (!document) return {};
  const QList<QDomElement> places = placesAt(*document, folder);
  if (places.isEmpty()) return {};
  for (QDomElement place : places) place.parentNode().removeChild(place);
  return file->write(document->toByteArray(1));
}

// --- the requests ---

// makeDriveFolder creates the folder; true when it did, false when a folder was there already.
Step<bool> makeDriveFolder(const QString& folder) {
  const QByteArray native = QFile::encodeName(folder);
  if (::mkdir(native.constData(), 0700) == 0) return true;
  const int code = errno;
  struct stat st {};
  if (code == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return std::unexpected(FileError{QStringLiteral("mkdir"), folder, code == EEXIST ? ENOTDIR : code});
}

DomainOutcome removeRegistration(const DrivePlaces& places);

DomainOutcome addRegistration(const DrivePlaces& places) {
  std::lock_guard guard(registrationLock);
  const QString folder = places.driveFolder();
  Registration now{folder};
  if (std::optional<Registration> before = readRegistration(places.registration());
      before && before->folder == folder) {
    now = *before;
  }
  // What this request did, undone in reverse when a later step fails.
  bool createdFolder = false;
  bool addedGtk = false;
  auto undo = [&](const FileError& error) {
    if (addedGtk) (void)removeGtkBookmark(places.gtkBookmarks, folder);
    if (createdFolder) ::rmdir(QFile::encodeName(folder).constData());
    return refusal(error);
  };

  if (auto made = makeFolders(places.home + QStringLiteral("/.kelvo")); !made) return refusal(made.error());
  Step<bool> created = makeDriveFolder(folder);
  if (!created) return refusal(created.error());
  createdFolder = *created;
  Step<bool> gtk = addGtkBookmark(places.gtkBookmarks, folder);
  if (!gtk) return undo(gtk.error());
  addedGtk = *gtk;
  Step<bool> kde = addKdePlace(places.kdePlaces, folder);
  if (!kde) return undo(kde.error());

  now.createdFolder = now.createdFolder || createdFolder;
  now.addedGtkBookmark = now.addedGtkBookmark || addedGtk;
  now.addedKdePlace = now.addedKdePlace || *kde;
  if (auto recorded = writeRegistration(places.registration(), now); !recorded) {
    if (*kde) (void)removeKdePlace(places.kdePlaces, folder);
    return undo(recorded.error());
  }
  return DomainOutcome::done();
}

// driveRefusal is a failure of the drive program: a short text for the user, the program's own
// account for the log.
DomainOutcome driveRefusal(const QString& description, const QString& why) {
  return DomainOutcome::refused({description, QStringLiteral("DriveDomain error: ") + why});
}

// addDrive registers the drive and starts its program; a drive that does not mount takes back the
// registration this request made.
DomainOutcome addDrive(const DrivePlaces& places) {
  const bool registeredBefore = readRegistration(places.registration()).has_value();
  DomainOutcome added = addRegistration(places);
  if (!added.isDone() || places.program.isEmpty()) return added;
  const QStringList arguments{QStringLiteral("--mountpoint"), places.driveFolder()};
  auto started = startDrive(places.program, arguments, places.controlSocket(), places.driveLog());
  if (started) return added;
  if (!registeredBefore) (void)removeRegistration(places);
  return driveRefusal(QStringLiteral("Kelvo Drive non si è avviato (dettagli in ~/.kelvo/drive.log)"), started.error());
}

// backlogOf is what the drive on `socket` still has to upload (nothing when none runs).
DriveBacklog backlogOf(const QString& socket) {
  const std::optional<DriveStatus> status = driveStatus(socket);
  return status ? DriveBacklog{static_cast<int>(status->pendingUploads), status->lastFailure} : DriveBacklog{};
}

// removeDrive lets the drive finish its uploads (for a while), stops it, then withdraws the
// registration. What it could not upload waits in its outbox for its next start.
DomainOutcome removeDrive(const DrivePlaces& places) {
  int left = 0;
  if (!places.program.isEmpty()) {
    const auto deadline = std::chrono::steady_clock::now() + DriveDomain::UPLOAD_WAIT;
    while ((left = backlogOf(places.controlSocket()).pending) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (auto stopped = stopDrive(places.controlSocket()); !stopped) {
      return driveRefusal(QStringLiteral("Kelvo Drive non si è fermato: ") + stopped.error(), stopped.error());
    }
  }
  DomainOutcome removed = removeRegistration(places);
  if (removed.isDone() && left > 0) {
    removed.notice =
        QStringLiteral("%1 file restano da caricare: partiranno al prossimo avvio di Kelvo Drive").arg(left);
  }
  return removed;
}

DomainOutcome removeRegistration(const DrivePlaces& places) {
  std::lock_guard guard(registrationLock);
  const std::optional<Registration> r = readRegistration(places.registration());
  if (!r) {
    const QString text = QStringLiteral("Kelvo Drive non è registrato");
    return DomainOutcome::refused(
        {text, QStringLiteral("DriveDomain error %1: %2 (%3)").arg(ENOENT).arg(text, places.registration())});
  }
  if (r->addedKdePlace) {
    if (auto removed = removeKdePlace(places.kdePlaces, r->folder); !removed) return refusal(removed.error());
  }
  if (r->addedGtkBookmark) {
    if (auto removed = removeGtkBookmark(places.gtkBookmarks, r->folder); !removed) return refusal(removed.error());
  }
  // Only an empty folder goes: files the user left there stay, and so does the folder.
  if (r->createdFolder) ::rmdir(QFile::encodeName(r->folder).constData());
  if (::unlink(QFile::encodeName(places.registration()).constData()) != 0 && errno != ENOENT) {
    return refusal(FileError{QStringLiteral("unlink"), places.registration(), errno});
  }
  return DomainOutcome::done();
}

DomainOutcome send(const QString& socketPath, const char* command) {
  const auto sent = sendDriveCommand(socketPath, command);
  if (!sent) return refusal(sent.error());
  return *sent == Delivery::Delivered ? DomainOutcome::done() : DomainOutcome::noListener();
}

}  // namespace

DrivePlaces DrivePlaces::standard() {
  return DrivePlaces{
      DriveConfig::realHome().toLocalFile(),
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/gtk-3.0/bookmarks"),
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/user-places.xbel"),
      driveProgram(),
  };
}

QString DrivePlaces::driveFolder() const { return QDir::cleanPath(home + QStringLiteral("/KelvoDrive")); }

QString DrivePlaces::registration() const { return home + QStringLiteral("/.kelvo/domain.json"); }

QString DrivePlaces::driveLog() const { return home + QStringLiteral("/.kelvo/drive.log"); }

QString DrivePlaces::controlSocket() const {
  return home + QStringLiteral("/.kelvo/") + QLatin1String(DRIVE_SOCKET_NAME);
}

DriveDomain::DriveDomain(DrivePlaces places) : places_(std::move(places)) {}

// Each request copies what it needs before its first wait and never touches the object again:
// a Store that goes away may take the last reference to it.

QCoro::Task<QStringList> DriveDomain::domains() {
  auto read = [path = places_.registration()] {
    return readRegistration(path) ? QStringList{QString::fromLatin1(driveIdentifier)} : QStringList();
  };
  auto reading = net::run_blocking(std::move(read));
  co_return co_await onCore(std::move(reading));
}

QCoro::Task<DomainOutcome> DriveDomain::add() {
  auto work = [places = places_] { return addDrive(places); };
  auto adding = net::run_blocking(std::move(work));
  co_return co_await onCore(std::move(adding));
}

QCoro::Task<DomainOutcome> DriveDomain::remove() {
  auto work = [places = places_] { return removeDrive(places); };
  auto removing = net::run_blocking(std::move(work));
  co_return co_await onCore(std::move(removing));
}

QCoro::Task<DriveBacklog> DriveDomain::backlog() {
  auto ask = [socket = places_.controlSocket()] { return backlogOf(socket); };
  auto asking = net::run_blocking(std::move(ask));
  co_return co_await onCore(std::move(asking));
}

DomainOutcome DriveDomain::signalWorkingSet() { return send(places_.controlSocket(), SIGNAL_WORKING_SET); }

DomainOutcome DriveDomain::reimportAll() { return send(places_.controlSocket(), REIMPORT_ALL); }

}  // namespace kelvo
