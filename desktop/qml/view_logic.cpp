/*
 * Computes the views' display values from plain data: dialog start folders, button enablement,
 * Italian labels and alerts, file-type symbols, per-file transfer states, search hits, storage
 * usage and transfer progress. The functions hold no state. A few of them read the file system,
 * the resource system or the image plugins at call time. Key handling is passed to RemoteTree, and
 * byte and date text comes from Formats.
 */
#include "desktop/qml/view_logic.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QSet>
#include <QStandardPaths>

#include "desktop/qml/formats.h"

namespace kelvo {

QUrl ViewLogic::picturesFolder() {
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  // Falls back to the home folder when the standard pictures path does not exist on disk.
  return QDir(pictures).exists() ? QUrl::fromLocalFile(pictures) : homeFolder();
}

QUrl ViewLogic::homeFolder() { return QUrl::fromLocalFile(QDir::homePath()); }

bool ViewLogic::hasView(const QString& file) {
  // An empty name would test the module's resource folder itself.
  return !file.isEmpty() && QFile::exists(QStringLiteral(":/qt/qml/Kelvo/") + file);
}

bool ViewLogic::canSignIn(bool busy, const QString& email, const QString& password) {
  return !busy && !email.isEmpty() && !password.isEmpty();
}

bool ViewLogic::canRecover(const QString& email) { return !email.isEmpty(); }

QStringList ViewLogic::imageNameFilters() {
  QStringList patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats()) {
    // Each format name becomes a lower-cased "*.<name>" pattern, and all of them join into one
    // filter such as "Immagini (*.png *.jpg)".
    patterns.append(QStringLiteral("*.") + QString::fromLatin1(format).toLower());
  }
  return {QStringLiteral("Immagini (") + patterns.join(u' ') + u')'};
}

QString ViewLogic::folderDetails(const FolderInfo& info, const QLocale& locale) {
  QString details;
  if (info.count == 0) {
    details = QStringLiteral("Vuota");
  } else {
    // Example: count 1 gives "1 elemento · <bytes>"; count 3 gives "3 elementi · <bytes>".
    details = QString::number(info.count) + QStringLiteral(" element") +
              (info.count == 1 ? QStringLiteral("o") : QStringLiteral("i")) + QStringLiteral(" · ") +
              Formats::bytes(info.bytes, locale);
  }
  // A zero or negative mtime is treated as unknown and leaves the date out.
  if (info.mtime > 0) details += QStringLiteral(" · ") + Formats::dateTime(info.mtime, locale);
  return details;
}

QString ViewLogic::typeSymbol(const QString& key) {
  const QString name = lastComponent(key);
  const qsizetype dot = name.lastIndexOf(u'.');
  // Example: "a/report.PDF" has its last dot at 6 and gives "pdf"; "archive.tar.gz" gives "gz". A
  // name without a dot gives an empty extension, which no kind holds, so the result is "doc".
  const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
  struct Kind {
    QSet<QString> extensions;
    QString symbol;
  };
  // Built once on the first call. Kinds are checked in order, though no extension appears in two
  // of them.
  static const QList<Kind> kinds{
      {{"png", "jpg", "jpeg", "heic", "gif", "svg", "webp"}, QStringLiteral("photo")},
      {{"mp4", "mov", "mkv", "avi"}, QStringLiteral("film")},
      {{"mp3", "wav", "flac", "aac", "m4a"}, QStringLiteral("waveform")},
      {{"zip", "tar", "gz", "7z", "rar"}, QStringLiteral("doc.zipper")},
      {{"pdf"}, QStringLiteral("doc.richtext")},
      {{"txt", "md", "rtf"}, QStringLiteral("doc.text")},
  };
  for (const Kind& kind : kinds) {
    if (kind.extensions.contains(ext)) return kind.symbol;
  }
  return QStringLiteral("doc");
}

QString ViewLogic::folderOf(const QString& key, const QString& homePrefix) {
  const QString folder = RemoteTree::folderOf(key, homePrefix);
  return folder.isEmpty() ? QStringLiteral("Home") : folder;
}

QString ViewLogic::lastComponent(const QString& key) { return RemoteTree::lastComponent(key); }

QHash<QString, ViewLogic::FileState> ViewLogic::fileStates(const QList<Transfer>& transfers) {
  QHash<QString, FileState> states;
  for (const Transfer& t : transfers) {
    // operator[] adds a default InCloud entry for every key seen, even one whose transfers all
    // failed.
    FileState& state = states[t.name];
    // A key already Transferring keeps the first running transfer's progress, while a later
    // running transfer can still replace RecentlyUploaded.
    if (state.status == Transferring) continue;
    if (!t.finished && t.error.isNull()) {
      state = {Transferring, progress(t)};
    } else if (t.finished && t.error.isNull()) {
      state.status = RecentlyUploaded;
    }
  }
  return states;
}

QString ViewLogic::folderDeleteMessage(const QString& name) {
  return QStringLiteral("“") + name +
         QStringLiteral("” e tutto il suo contenuto vanno nel Cestino, da dove potrai ripristinarli.");
}

QString ViewLogic::fileDeleteMessage(const QString& name) {
  return QStringLiteral("“") + name + QStringLiteral("” va nel Cestino, da dove potrai ripristinarlo.");
}

QString ViewLogic::publishMessage(const QString& s3EndpointDomain) {
  return QStringLiteral("La cartella diventa un bucket S3 su <nome>.") + s3EndpointDomain +
         QStringLiteral(". Il nome è globale: primo arrivato, primo servito. Vuoto = nome casuale.");
}

QString ViewLogic::unbindLabel(const QString& bucket) {
  return QStringLiteral("Scollega bucket S3 “") + bucket + QStringLiteral("”");
}

QList<RemoteObject> ViewLogic::searchResults(const QList<RemoteObject>& objects, const QString& search) {
  QList<RemoteObject> found;
  // An empty search yields no results rather than every object.
  if (search.isEmpty()) return found;
  // Case folding, so that "CITTÀ" finds "città" whatever the letters.
  const QString needle = search.toCaseFolded();
  for (const RemoteObject& o : objects) {
    if (o.key.toCaseFolded().contains(needle)) found.append(o);
  }
  return found;
}

// Example: "alice/Foto/x.jpg" has its last slash at 10 and gives "alice/Foto/". A key without a
// slash gives -1 + 1 = 0 characters, the empty prefix.
QString ViewLogic::folderPrefix(const QString& key) { return key.left(key.lastIndexOf(u'/') + 1); }

quint64 ViewLogic::totalSize(const QList<RemoteObject>& objects) {
  quint64 total = 0;
  for (const RemoteObject& o : objects) total += o.size;
  return total;
}

QString ViewLogic::usageLine(const QList<RemoteObject>& objects, quint64 quotaBytes) {
  return Formats::bytes(totalSize(objects)) + QStringLiteral(" di ") + Formats::bytes(quotaBytes);
}

double ViewLogic::usageFraction(const QList<RemoteObject>& objects, quint64 quotaBytes) {
  // A zero quota counts as full. Example: 2 MB used of 1000 MB is 0.002, raised to 0.004; use past
  // the quota is capped at 1.
  const double fraction = quotaBytes == 0 ? 1.0 : double(totalSize(objects)) / double(quotaBytes);
  return std::clamp(fraction, 0.004, 1.0);
}

QString ViewLogic::identityLine(const QString& identity) {
  // Only a null identity becomes "test"; an empty one is kept as it is.
  return (identity.isNull() ? QStringLiteral("test") : identity) + QStringLiteral(" · Ticino 🇨🇭");
}

bool ViewLogic::uploading(const QList<Transfer>& transfers) {
  // Uploads and downloads both count, but a transfer with a non-null error does not.
  return std::any_of(transfers.begin(), transfers.end(),
                     [](const Transfer& t) { return !t.finished && t.error.isNull(); });
}

double ViewLogic::progress(const Transfer& transfer) {
  // A done beyond total is capped at 1. Example: 50 of 200 gives 0.25.
  return transfer.total == 0 ? 0.0 : std::min(1.0, double(transfer.done) / double(transfer.total));
}

}  // namespace kelvo
