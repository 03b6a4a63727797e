/*
 * A list model whose rows are QVariantMaps built by one static builder per kind from the Store's
 * records. kind chooses both the builder and the role names. setStore connects the Store's change
 * signals to rebuild, which replaces every row in a single reset. Roles are numbered from
 * Qt::UserRole + 1 in the order roles() lists them, and data reads the map key with that name, so
 * each builder's keys must match roles() exactly.
 */
#include "desktop/qml/record_list_model.h"

#include <QDateTime>

#include "desktop/qml/formats.h"
#include "desktop/qml/view_logic.h"

namespace kelvo {
namespace {

// ENDING_SOON is how many days before it goes for good a trashed file's days show in red.
constexpr int ENDING_SOON = 3;

// An empty folder means the top level, which is listed in the "Home" section.
QString folderLabel(const QString& folder) { return folder.isEmpty() ? QStringLiteral("Home") : folder; }

}  // namespace

RecordListModel::RecordListModel(QObject* parent) : QAbstractListModel(parent) {}

void RecordListModel::setStore(Store* store) {
  if (store_ == store) return;
  // Disconnecting every connection from the old Store to this model stops its signals from
  // rebuilding rows for a Store no longer shown.
  if (store_) disconnect(store_, nullptr, this, nullptr);
  store_ = store;
  if (store_) {
    connect(store_, &Store::trashChanged, this, &RecordListModel::rebuild);
    connect(store_, &Store::linksChanged, this, &RecordListModel::rebuild);
    connect(store_, &Store::versionsChanged, this, &RecordListModel::rebuild);
    connect(store_, &Store::bindingsChanged, this, &RecordListModel::rebuild);
  }
  emit storeChanged();
  // A null Store rebuilds to no rows.
  rebuild();
}

void RecordListModel::setKind(const QString& kind) {
  if (kind_ == kind) return;
  // The reset clears the rows under the old kind, so no view reads old rows through the new role
  // names; rebuild then fills them in.
  beginResetModel();
  kind_ = kind;
  rows_.clear();
  endResetModel();
  emit kindChanged();
  rebuild();
}

QString RecordListModel::daysLeftText(int days) {
  // Zero or fewer days reads "oggi"; 2 reads "ancora 2 giorni".
  if (days <= 0) return QStringLiteral("oggi");
  if (days == 1) return QStringLiteral("ancora 1 giorno");
  return QStringLiteral("ancora %1 giorni").arg(days);
}

QString RecordListModel::downloadsText(quint64 downloads) {
  if (downloads == 0) return QStringLiteral("nessun download");
  return QStringLiteral("%1 download").arg(downloads);
}

QList<QVariantMap> RecordListModel::trashRows(const QList<TrashRecord>& trash) {
  // Grouped by the folder they left (a section per folder), newest deletion first within each.
  QList<TrashRecord> sorted = trash;
  // The sort is stable: folders go in ascending order, so "" (Home) comes before "Foto", and later
  // deletions come first within a folder. Ties keep the Store's order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const TrashRecord& a, const TrashRecord& b) {
    if (a.folder != b.folder) return a.folder < b.folder;
    return a.deletedAt > b.deletedAt;
  });
  QList<QVariantMap> rows;
  for (const TrashRecord& r : sorted) {
    rows.append({{QStringLiteral("entryId"), r.id},
                 {QStringLiteral("name"), r.name},
                 {QStringLiteral("typeSymbol"), ViewLogic::typeSymbol(r.key)},
                 {QStringLiteral("folder"), folderLabel(r.folder)},
                 {QStringLiteral("sizeText"), Formats::bytes(r.size)},
                 {QStringLiteral("leftText"), daysLeftText(r.daysLeft)},
                 {QStringLiteral("endingSoon"), r.daysLeft <= ENDING_SOON},
                 {QStringLiteral("deletedText"), QStringLiteral("Eliminato il ") + Formats::dateTime(r.deletedAt)}});
  }
  return rows;
}

QList<QVariantMap> RecordListModel::linkRows(const QList<LinkRecord>& links, const QString& homePrefix) {
  QList<LinkRecord> sorted = links;
  // The soonest expiry comes first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LinkRecord& a, const LinkRecord& b) { return a.expiresAt < b.expiresAt; });
  QList<QVariantMap> rows;
  for (const LinkRecord& l : sorted) {
    rows.append({{QStringLiteral("ref"), l.ref},
                 {QStringLiteral("url"), l.url},
                 {QStringLiteral("name"), l.name},
                 {QStringLiteral("folder"), ViewLogic::folderOf(l.key, homePrefix)},
                 {QStringLiteral("expiryText"), QStringLiteral("scade il ") + Formats::dateTime(l.expiresAt)},
                 {QStringLiteral("downloadsText"), downloadsText(l.downloads)}});
  }
  return rows;
}

QList<QVariantMap> RecordListModel::sharedRows(const QMap<QString, QString>& bindings, const QList<LinkRecord>& links,
                                               const Store& store) {
  QList<QVariantMap> rows;
  const QString buckets = QStringLiteral("Cartelle pubblicate come bucket S3");
  // QMap iterates in ascending key order, so published folders are listed by path; the key is the
  // folder and the value is its bucket name.
  for (auto it = bindings.cbegin(); it != bindings.cend(); ++it) {
    const QString endpoint = store.bucketEndpoint(it.value());
    rows.append({{QStringLiteral("group"), buckets},
                 {QStringLiteral("kind"), QStringLiteral("bucket")},
                 {QStringLiteral("name"), ViewLogic::lastComponent(it.key())},
                 {QStringLiteral("detail"), endpoint},
                 {QStringLiteral("bucket"), it.value()},
                 {QStringLiteral("endpoint"), endpoint},
                 {QStringLiteral("key"), QString()},
                 {QStringLiteral("noteText"), QStringLiteral("S3 · ") + it.value()}});
  }
  // One row per file with live links: how many, and when the last of them ends.
  QMap<QString, QList<LinkRecord>> byKey;
  // Grouping in a QMap orders the file rows by key, and every group holds at least one link.
  for (const LinkRecord& l : links) byKey[l.key].append(l);
  const QString files = QStringLiteral("File con link attivi");
  for (auto it = byKey.cbegin(); it != byKey.cend(); ++it) {
    // Because a group is never empty, lastExpiry always ends as a real expiry, not the starting 0.
    // For example, three links with 2, 0 and 5 downloads give the detail "3 link · 7 download".
    qint64 lastExpiry = 0;
    quint64 downloads = 0;
    for (const LinkRecord& l : it.value()) {
      lastExpiry = std::max(lastExpiry, l.expiresAt);
      downloads += l.downloads;
    }
    const qsizetype count = it.value().size();
    const QString linksText = count == 1 ? QStringLiteral("1 link") : QStringLiteral("%1 link").arg(count);
    rows.append({{QStringLiteral("group"), files},
                 {QStringLiteral("kind"), QStringLiteral("file")},
                 {QStringLiteral("name"), ViewLogic::lastComponent(it.key())},
                 {QStringLiteral("detail"), linksText + QStringLiteral(" · ") + downloadsText(downloads)},
                 {QStringLiteral("bucket"), QString()},
                 {QStringLiteral("endpoint"), QString()},
                 {QStringLiteral("key"), it.key()},
                 {QStringLiteral("noteText"), QStringLiteral("fino al ") + Formats::dateTime(lastExpiry)}});
  }
  return rows;
}

QList<QVariantMap> RecordListModel::versionRows(const QList<VersionRecord>& versions) {
  QList<QVariantMap> rows;
  // Versions keep the order the Store gives them.
  for (const VersionRecord& v : versions) {
    rows.append({{QStringLiteral("versionId"), v.id},
                 {QStringLiteral("dateText"), Formats::dateTime(v.mtime)},
                 {QStringLiteral("sizeText"), Formats::bytes(v.size)},
                 {QStringLiteral("replacedText"), QStringLiteral("Sostituita il ") + Formats::dateTime(v.replacedAt)}});
  }
  return rows;
}

QStringList RecordListModel::roles() const {
  if (kind_ == u"trash") {
    return {"entryId", "name", "typeSymbol", "folder", "sizeText", "leftText", "endingSoon", "deletedText"};
  }
  if (kind_ == u"links") return {"ref", "url", "name", "folder", "expiryText", "downloadsText"};
  if (kind_ == u"shared") return {"group", "kind", "name", "detail", "bucket", "endpoint", "key", "noteText"};
  if (kind_ == u"versions") return {"versionId", "dateText", "sizeText", "replacedText"};
  // An unknown kind has no roles, and rebuild gives it no rows.
  return {};
}

void RecordListModel::rebuild() {
  // The rows are built before the reset, so views keep the old rows until the new ones are ready.
  QList<QVariantMap> rows;
  if (store_) {
    if (kind_ == u"trash") rows = trashRows(store_->trash());
    if (kind_ == u"links") rows = linkRows(store_->links(), store_->homePrefix());
    if (kind_ == u"shared") rows = sharedRows(store_->bindings(), store_->links(), *store_);
    if (kind_ == u"versions") rows = versionRows(store_->versions());
  }
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  // countChanged also notifies `empty`, which shares this signal.
  emit countChanged();
}

// The list is flat: a valid parent has no children.
int RecordListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant RecordListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const QStringList names = roles();
  // This maps a role back to its position in roles(): Qt::UserRole + 1 gives 0. Roles below or
  // past that range give an invalid value.
  const int at = role - Qt::UserRole - 1;
  if (at < 0 || at >= names.size()) return {};
  return rows_[index.row()].value(names[at]);
}

QHash<int, QByteArray> RecordListModel::roleNames() const {
  QHash<int, QByteArray> names;
  const QStringList list = roles();
  // The numbering here must match the subtraction in data.
  for (int i = 0; i < list.size(); ++i) names.insert(Qt::UserRole + 1 + i, list[i].toUtf8());
  return names;
}

}  // namespace kelvo
