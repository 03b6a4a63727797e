/*
 * Derives the drive window's folder view from the flat key list: the folders and files directly
 * under a prefix, breadcrumbs, folder totals and renamed keys. Prefix matching goes through
 * remainderAfter, which accepts a key that begins with the prefix either literally or, cut at the
 * same number of slashes, as text equal under sameText. Differently composed spellings of a name
 * therefore fall into one folder. Folder names are deduplicated and sorted by their canonical
 * form.
 */
#include "desktop/state/remote_tree.h"

#include <QChar>
#include <QHash>

#include <algorithm>

#include "desktop/kit/utf8.h"

namespace kelvo {
namespace {

// scalarsOf is the text's canonical composition as Unicode scalar values: the order folder names
// are sorted by.
QList<uint> scalarsOf(const QString& text) { return canonicalText(text).toUcs4(); }

// Tabs and Unicode space separators count as space; newlines and other control characters are not
// trimmed.
bool isHorizontalSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

}  // namespace

// An empty home gives an empty prefix rather than "/".
QString RemoteTree::homePrefixOf(const QString& home) { return home.isEmpty() ? QString() : home + u'/'; }

std::optional<QString> RemoteTree::remainderAfter(const QString& key, const QString& prefix) {
  if (key.startsWith(prefix)) return key.sliced(prefix.size());
  // No composition reaches across a "/", so the key's first folders, up to as many slashes as
  // the prefix has, are compared with the prefix as one text.
  const qsizetype slashes = prefix.count(u'/');
  qsizetype end = 0;
  // For example, prefix "a/b/" has two slashes, so key "a/b/c.txt" is cut after its second slash
  // and "c.txt" is returned. A key with fewer slashes than the prefix is never below it.
  for (qsizetype found = 0; found < slashes; ++found) {
    const qsizetype slash = key.indexOf(u'/', end);
    if (slash < 0) return std::nullopt;
    end = slash + 1;
  }
  if (!sameText(key.first(end), prefix)) return std::nullopt;
  return key.sliced(end);
}

FolderMarkers RemoteTree::markersOf(const QList<std::pair<QString, qint64>>& listed) { return mergeSameKeys(listed); }

bool RemoteTree::sameName(const QString& a, const QString& b) { return sameText(a, b); }

QStringList RemoteTree::breadcrumb(const QString& prefix, const QString& homePrefix) {
  // A prefix outside the home is split whole, and empty segments from leading or doubled slashes
  // are dropped.
  return remainderAfter(prefix, homePrefix).value_or(prefix).split(u'/', Qt::SkipEmptyParts);
}

QString RemoteTree::prefixAtDepth(const QString& prefix, const QString& homePrefix, int depth) {
  const QStringList crumbs = breadcrumb(prefix, homePrefix);
  // With crumbs [docs, 2024], depth 1 gives home + "docs/". A negative depth gives the home, and a
  // depth past the end gives the full path.
  const qsizetype k = std::clamp<qsizetype>(depth, 0, crumbs.size());
  if (k == 0) return homePrefix;
  return homePrefix + crumbs.first(k).join(u'/') + u'/';
}

QStringList RemoteTree::foldersIn(const QString& prefix, const QList<RemoteObject>& objects,
                                  const FolderMarkers& markers) {
  // Canonically equivalent names are one folder; the first spelling met is the one shown.
  QHash<QString, QString> byComposedName;
  QStringList names;
  auto consider = [&](const QString& key) {
    const std::optional<QString> rest = remainderAfter(key, prefix);
    if (!rest) return;
    const qsizetype slash = rest->indexOf(u'/');
    // A remainder without a slash is a file directly in the prefix, not a folder.
    if (slash < 0) return;
    const QString name = rest->first(slash);
    const QString composed = canonicalText(name);
    if (byComposedName.contains(composed)) return;
    byComposedName.insert(composed, name);
    names.append(name);
  };
  for (const RemoteObject& object : objects) consider(object.key);
  // Markers are keyed without the trailing slash, so one is added to make the name end in a slash.
  for (auto it = markers.keyBegin(); it != markers.keyEnd(); ++it) consider(*it + u'/');
  // Comparing canonical scalar values makes the order independent of which spelling was kept and
  // of UTF-16 surrogate ordering.
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return scalarsOf(a) < scalarsOf(b); });
  return names;
}

QList<RemoteObject> RemoteTree::filesIn(const QString& prefix, const QList<RemoteObject>& objects) {
  QList<RemoteObject> files;
  for (const RemoteObject& object : objects) {
    const std::optional<QString> rest = remainderAfter(object.key, prefix);
    if (rest && !rest->contains(u'/')) files.append(object);
  }
  return files;
}

FolderInfo RemoteTree::folderInfo(const QString& prefix, const QString& name, const QList<RemoteObject>& objects,
                                  const FolderMarkers& markers) {
  const QString folder = prefix + name + u'/';
  FolderInfo info;
  const auto marker = findSameKey(markers, prefix + name);
  // A marked folder starts from its marker time and an unmarked one from 0. Newer file times then
  // raise it.
  info.mtime = marker == markers.cend() ? 0 : *marker;
  for (const RemoteObject& object : objects) {
    // Keys at any depth below the folder count, so count and bytes include subfolders.
    if (!remainderAfter(object.key, folder)) continue;
    info.count += 1;
    info.bytes += object.size;
    info.mtime = std::max(info.mtime, object.mtime);
  }
  return info;
}

QString RemoteTree::trimmedName(const QString& name) {
  qsizetype begin = 0;
  qsizetype end = name.size();
  while (begin < end && isHorizontalSpace(name[begin])) ++begin;
  while (end > begin && isHorizontalSpace(name[end - 1])) --end;
  return name.sliced(begin, end - begin);
}

bool RemoteTree::isUsableName(const QString& trimmed) { return !trimmed.isEmpty() && !trimmed.contains(u'/'); }

QString RemoteTree::folderOf(const QString& key, const QString& homePrefix) {
  // For home "alice/" and key "alice/docs/a.txt" the result is "docs". A key outside the home is
  // taken whole, and a key without a slash gives a null string.
  const QString rest = homePrefix.isEmpty() ? key : remainderAfter(key, homePrefix).value_or(key);
  const qsizetype slash = rest.lastIndexOf(u'/');
  return slash < 0 ? QString() : rest.left(slash);
}

// With no slash, lastIndexOf gives -1, so the whole key is returned.
QString RemoteTree::lastComponent(const QString& key) { return key.sliced(key.lastIndexOf(u'/') + 1); }

QString RemoteTree::renamedKey(const QString& key, const QString& newName) {
  const qsizetype slash = key.lastIndexOf(u'/');
  // Only the last component changes, so "docs/a.txt" with "b.txt" gives "docs/b.txt".
  if (slash < 0) return newName;
  return key.first(slash) + u'/' + newName;
}

}  // namespace kelvo
