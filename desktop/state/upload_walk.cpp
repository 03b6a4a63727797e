#include "desktop/state/upload_walk.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <set>
#include <utility>

namespace kelvo {
namespace {

// IGNORED_NAME is the folder settings file another system leaves in every folder it shows.
const QLatin1String IGNORED_NAME(".DS_Store");

// FolderId tells folders apart across links and mount points.
using FolderId = std::pair<dev_t, ino_t>;

struct Item {
  QString path;
  QString relativePath;
};

// childrenOf lists a folder's entries in the file system's order, hidden ones included; an
// unreadable folder lists nothing.
QStringList childrenOf(const QString& folder) {
  QStringList names;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  while (it.hasNext()) {
    it.next();
    names.append(it.fileName());
  }
  return names;
}

// walkItem walks one dropped item depth first, children in listing order. The stack holds the
// items still to visit, the next one on top.
void walkItem(const Item& dropped, UploadWalk& plan) {
  std::set<FolderId> entered;
  QList<Item> stack{dropped};
  while (!stack.isEmpty()) {
    const Item item = stack.takeLast();
    struct stat st {};
    if (::stat(QFile::encodeName(item.path).constData(), &st) != 0) continue;  // gone, or a dangling link
    if (!S_ISDIR(st.st_mode)) {
      plan.files.append({item.path, item.relativePath});
      continue;
    }
    if (!entered.insert({st.st_dev, st.st_ino}).second) continue;  // a link back into the walk
    const QStringList children = childrenOf(item.path);
    if (children.isEmpty()) {
      plan.emptyFolders.append(item.relativePath);
      continue;
    }
    for (qsizetype i = children.size() - 1; i >= 0; --i) {
      if (children[i] == IGNORED_NAME) continue;
      stack.append({item.path + u'/' + children[i], item.relativePath + u'/' + children[i]});
    }
  }
}

// nameOf is the last component of a dropped path, a trailing "/" aside.
QString nameOf(const QString& path) { return QFileInfo(QDir::cleanPath(path)).fileName(); }

}  // namespace

UploadWalk UploadWalk::of(const QStringList& paths) {
  UploadWalk plan;
  for (const QString& path : paths) walkItem({path, nameOf(path)}, plan);
  return plan;
}

}  // namespace kelvo
