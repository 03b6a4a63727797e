// RemoteTree: the folder tree of the drive, derived from the flat listing of keys.
//
// The server keeps a flat set of "/"-separated keys. A folder is not an object: it exists while
// some key continues below it, or while its marker (a key ending in "/") exists. These functions
// compute what the drive window shows for the folder at `prefix` (empty, or ending in "/"), from
// the listed files and the markers. They are pure; the Store calls them on every read.
//
// Names are compared canonically (desktop/kit/utf8.h): a folder whose keys spell "é" in two ways
// is one folder, and a prefix matches keys that spell its folders either way.
//
//   QStringList crumbs = RemoteTree::breadcrumb(QStringLiteral("h/a/b/"), QStringLiteral("h/"));  // a, b
//   QStringList folders = RemoteTree::foldersIn(prefix, objects, markers);
//   FolderInfo info = RemoteTree::folderInfo(prefix, QStringLiteral("a"), objects, markers);
#pragma once

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include "desktop/state/remote_object.h"

namespace kelvo {

// FolderInfo sums up one folder: the files at any depth below it, their bytes, and the newest
// time among them and the folder's own marker.
struct FolderInfo {
  Q_GADGET
  Q_PROPERTY(int count MEMBER count)
  Q_PROPERTY(quint64 bytes MEMBER bytes)
  Q_PROPERTY(qint64 mtime MEMBER mtime)

 public:
  int count = 0;
  quint64 bytes = 0;
  qint64 mtime = 0;

  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
};

// FolderMarkers maps a marker's key without its trailing "/" to the marker's time; it holds at
// most one key of each canonical form.
using FolderMarkers = QMap<QString, qint64>;

struct RemoteTree {
  // homePrefixOf is "" for an empty home, otherwise home + "/".
  static QString homePrefixOf(const QString& home);

  // remainderAfter is the part of `key` after `prefix` (empty or ending in "/") when `key`
  // starts with the same folders, each compared canonically; nothing otherwise.
  static std::optional<QString> remainderAfter(const QString& key, const QString& prefix);

  // markersOf maps the listed markers (key without its "/", time), in listing order: a later
  // marker replaces an earlier one of the same folder, however either spells it.
  static FolderMarkers markersOf(const QList<std::pair<QString, qint64>>& listed);

  // sameName is true when two folder or file names are canonically equivalent.
  static bool sameName(const QString& a, const QString& b);

  // breadcrumb is the segments of `prefix` below `homePrefix` (all of them when `prefix` does not
  // start with it), empty pieces dropped.
  static QStringList breadcrumb(const QString& prefix, const QString& homePrefix);

  // prefixAtDepth is the prefix of the breadcrumb's folder at `depth` (0 = the account's root);
  // a depth beyond the breadcrumb keeps all of it, a negative one counts as 0.
  static QString prefixAtDepth(const QString& prefix, const QString& homePrefix, int depth);

  // foldersIn names the folders directly inside `prefix`, from the files below it and from the
  // markers, each once, sorted by Unicode scalar values of the canonically composed text (case
  // sensitive: "B" before "a").
  static QStringList foldersIn(const QString& prefix, const QList<RemoteObject>& objects, const FolderMarkers& markers);

  // filesIn lists the files directly inside `prefix`, in listing order.
  static QList<RemoteObject> filesIn(const QString& prefix, const QList<RemoteObject>& objects);

  // folderInfo sums up the folder `name` inside `prefix` (its marker found however it spells the
  // name); the marker itself is not counted.
  static FolderInfo folderInfo(const QString& prefix, const QString& name, const QList<RemoteObject>& objects,
                               const FolderMarkers& markers);

  // trimmedName removes horizontal white space (spaces of every kind, tabs) from both ends;
  // line breaks stay.
  static QString trimmedName(const QString& name);

  // isUsableName is true for a trimmed name that is not empty and holds no "/".
  static bool isUsableName(const QString& trimmed);

  // folderOf is the folder holding `key`, below `homePrefix` ("Foto/2024"; "" at the account's
  // root), the prefix compared canonically; a key outside the home keeps all its folders.
  static QString folderOf(const QString& key, const QString& homePrefix);

  // lastComponent is the part of `key` after its last "/" (all of it without one).
  static QString lastComponent(const QString& key);

  // renamedKey is `key` with its last component replaced by `newName`: the part before the
  // last "/", then "/", then the name; a key without "/" becomes the name alone.
  static QString renamedKey(const QString& key, const QString& newName);
};

}  // namespace kelvo
