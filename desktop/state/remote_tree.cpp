#include "desktop/state/remote_tree.h"

#include <QChar>
#include <QHash>

#include <algorithm>

namespace kelvo {
namespace {

// scalarsOf is the text's canonical composition as Unicode scalar values: the order and the
// identity folder names are sorted and merged by.
QList<uint> scalarsOf(const QString& text) { return text.normalized(QString::NormalizationForm_C).toUcs4(); }

bool isHorizontalSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

}  // namespace

QString RemoteTree::homePrefixOf(const QString& home) { return home.isEmpty() ? QString() : home + u'/'; }

QStringList RemoteTree::breadcrumb(const QString& prefix, const QString& homePrefix) {
  const QString rest = prefix.startsWith(homePrefix) ? prefix.mid(homePrefix.size()) : prefix;
  return rest.split(u'/', Qt::SkipEmptyParts);
}

QString RemoteTree::prefixAtDepth(const QString& prefix, const QString& homePrefix, int depth) {
  const QStringList crumbs = breadcrumb(prefix, homePrefix);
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
    if (!key.startsWith(prefix)) return;
    const qsizetype slash = key.indexOf(u'/', prefix.size());
    if (slash < 0) return;
    const QString name = key.sliced(prefix.size(), slash - prefix.size());
    const QString composed = name.normalized(QString::NormalizationForm_C);
    if (byComposedName.contains(composed)) return;
    byComposedName.insert(composed, name);
    names.append(name);
  };
  for (const RemoteObject& object : objects) consider(object.key);
  for (auto it = markers.keyBegin(); it != markers.keyEnd(); ++it) consider(*it + u'/');
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return scalarsOf(a) < scalarsOf(b); });
  return names;
}

QList<RemoteObject> RemoteTree::filesIn(const QString& prefix, const QList<RemoteObject>& objects) {
  QList<RemoteObject> files;
  for (const RemoteObject& object : objects) {
    if (object.key.startsWith(prefix) && object.key.indexOf(u'/', prefix.size()) < 0) files.append(object);
  }
  return files;
}

FolderInfo RemoteTree::folderInfo(const QString& prefix, const QString& name, const QList<RemoteObject>& objects,
                                  const FolderMarkers& markers) {
  const QString folder = prefix + name + u'/';
  FolderInfo info;
  info.mtime = markers.value(prefix + name, 0);
  for (const RemoteObject& object : objects) {
    if (!object.key.startsWith(folder)) continue;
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

QString RemoteTree::lastComponent(const QString& key) { return key.sliced(key.lastIndexOf(u'/') + 1); }

QString RemoteTree::renamedKey(const QString& key, const QString& newName) {
  const qsizetype slash = key.lastIndexOf(u'/');
  if (slash < 0) return newName;
  return key.first(slash) + u'/' + newName;
}

}  // namespace kelvo
