/*
 * Converts the core's trash, version and share-link records into the views' value types, copying
 * fields in order and deriving names and folders through RemoteTree.
 */
#include "desktop/state/kept_records.h"

#include "desktop/state/remote_tree.h"

namespace kelvo {
namespace {

// The number of seconds in a day, used to turn the seconds before purge into days.
constexpr qint64 DAY = 24 * 3600;

}  // namespace

QList<TrashRecord> TrashRecord::listFrom(const std::vector<TrashEntry>& entries, const QString& homePrefix,
                                         qint64 now) {
  QList<TrashRecord> records;
  records.reserve(static_cast<qsizetype>(entries.size()));
  for (const TrashEntry& e : entries) {
    const QString key = QString::fromStdString(e.key);
    const qint64 left = e.purge_at - now;
    // Rounds up to whole days: 90000 seconds left gives (90000 + 86399) / 86400 = 2, and a due or
    // past purge time gives 0.
    records.append({e.id, key, RemoteTree::lastComponent(key), RemoteTree::folderOf(key, homePrefix), e.size, e.mtime,
                    e.deleted_at, e.purge_at, left <= 0 ? 0 : static_cast<int>((left + DAY - 1) / DAY)});
  }
  return records;
}

QList<VersionRecord> VersionRecord::listFrom(const std::vector<ObjectVersion>& versions) {
  QList<VersionRecord> records;
  for (const ObjectVersion& v : versions) records.append({v.id, v.size, v.mtime, v.replaced_at});
  return records;
}

QList<LinkRecord> LinkRecord::listFrom(const std::vector<LinkInfo>& links) {
  QList<LinkRecord> records;
  for (const LinkInfo& l : links) {
    const QString key = QString::fromStdString(l.key);
    // A missing url becomes an empty string and a missing creation time becomes 0.
    records.append({QString::fromStdString(l.ref), key, RemoteTree::lastComponent(key),
                    QString::fromStdString(l.url.value_or(std::string())), l.created_at.value_or(0), l.expires_at,
                    l.downloads});
  }
  return records;
}

}  // namespace kelvo
