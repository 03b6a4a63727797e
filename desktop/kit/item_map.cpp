#include "desktop/kit/item_map.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUuid>

#include "desktop/kit/drive_config.h"
#include "desktop/kit/safe_file.h"

namespace kelvo {
namespace {

// Tens of bytes per item: this bound leaves room for millions of items.
constexpr qsizetype maxMapBytes = 256 * 1024 * 1024;

QString pathKey(const QString& path, bool folder) {
  return (folder ? QStringLiteral("d:") : QStringLiteral("f:")) + path;
}

// decode reads a map file into the two maps, or leaves them empty when any part of it is invalid.
// Members come in the order QJsonObject keeps (sorted by identifier), so when two identifiers
// name one item the index keeps the one that sorts last.
void decode(const QByteArray& json, QHash<QString, ItemMap::Entry>& byId, QHash<QString, QString>& byPath) {
  const QJsonDocument document = QJsonDocument::fromJson(json);
  const QJsonValue members = document.object().value(QStringLiteral("byId"));
  if (!document.isObject() || !members.isObject()) return;
  const QJsonObject ids = members.toObject();
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    const QJsonObject entry = it->toObject();
    const QJsonValue path = entry.value(QStringLiteral("path"));
    const QJsonValue folder = entry.value(QStringLiteral("folder"));
    if (!it->isObject() || !path.isString() || !folder.isBool()) {
      byId.clear();
      byPath.clear();
      return;
    }
    byId.insert(it.key(), ItemMap::Entry{path.toString(), folder.toBool()});
    byPath.insert(pathKey(path.toString(), folder.toBool()), it.key());
  }
}

}  // namespace

ItemMap& ItemMap::shared() {
  static ItemMap instance(DriveConfig::sharedPath(QStringLiteral("fp-ids.json")));
  return instance;
}

ItemMap::ItemMap(QString url) : url_(std::move(url)) {
  if (auto bytes = readWholeFile(url_, maxMapBytes)) decode(*bytes, byId_, byPath_);
}

QString ItemMap::identifier(const QString& path, bool folder) {
  std::lock_guard guard(lock_);
  const QString key = pathKey(path, folder);
  if (auto found = byPath_.constFind(key); found != byPath_.cend()) return *found;
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  byId_.insert(id, Entry{path, folder});
  byPath_.insert(key, id);
  save();
  return id;
}

std::optional<ItemMap::Entry> ItemMap::resolve(const QString& identifier) const {
  std::lock_guard guard(lock_);
  if (auto found = byId_.constFind(identifier); found != byId_.cend()) return *found;
  return std::nullopt;
}

void ItemMap::adopt(const QString& id, const QString& path, bool folder) {
  std::lock_guard guard(lock_);
  const QString key = pathKey(path, folder);
  if (byId_.contains(id) || byPath_.contains(key)) return;
  byId_.insert(id, Entry{path, folder});
  byPath_.insert(key, id);
  save();
}

QList<QString> ItemMap::selected(const QString& path, bool folder) const {
  const QString below = path + u'/';
  QList<QString> ids;
  for (auto it = byId_.cbegin(); it != byId_.cend(); ++it) {
    const bool itself = it->path == path && it->folder == folder;
    const bool inside = folder && it->path.startsWith(below);
    if (itself || inside) ids.append(it.key());
  }
  return ids;
}

void ItemMap::rename(const QString& path, const QString& to, bool folder) {
  std::lock_guard guard(lock_);
  const QList<QString> moving = selected(path, folder);
  // All old keys go before any new key is set: when an item moves onto a path another moving item
  // leaves (folder A into A/sub), removing that item's old key must not drop the new one.
  for (const QString& id : moving) {
    const Entry& entry = byId_[id];
    byPath_.remove(pathKey(entry.path, entry.folder));
  }
  for (const QString& id : moving) {
    Entry& entry = byId_[id];
    entry.path = to + entry.path.mid(path.size());
    byPath_.insert(pathKey(entry.path, entry.folder), id);
  }
  save();
}

void ItemMap::remove(const QString& path, bool folder) {
  std::lock_guard guard(lock_);
  for (const QString& id : selected(path, folder)) {
    const Entry entry = byId_.take(id);
    byPath_.remove(pathKey(entry.path, entry.folder));
  }
  save();
}

void ItemMap::save() const {
  QJsonObject byId;
  for (auto it = byId_.cbegin(); it != byId_.cend(); ++it) {
    byId.insert(it.key(), QJsonObject{{QStringLiteral("path"), it->path}, {QStringLiteral("folder"), it->folder}});
  }
  const QJsonObject state{{QStringLiteral("byId"), byId}};
  (void)writeFileAtomically(url_, QJsonDocument(state).toJson(QJsonDocument::Compact));
}

}  // namespace kelvo
