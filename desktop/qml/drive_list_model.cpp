/*
 * Builds the list's rows from the Store and the search and recent settings, and keeps them current
 * through the Store's signals. Changes to the tree or the home rebuild every row, while transfer
 * and binding changes only update the file states and folder buckets already in place. rebuild
 * compares row identities, in order, with the current rows, so that a listing which comes back the
 * same refreshes the data in place and does not reset the model. data turns each stored row into
 * its role values, formatting sizes and dates and asking the Store for folder details while it is
 * read.
 */
#include "desktop/qml/drive_list_model.h"

#include "desktop/qml/formats.h"
#include "desktop/qml/view_logic.h"
#include "desktop/state/store.h"

namespace kelvo {

QString DriveListModel::Row::identity() const {
  // The prefixes keep a folder and a file apart even with the same text: a folder "Photos" is
  // "d:Photos", a file keyed "home/a.txt" is "f:home/a.txt".
  return folder ? QStringLiteral("d:") + name : QStringLiteral("f:") + object.key;
}

DriveListModel::DriveListModel(QObject* parent) : QAbstractListModel(parent) {}

void DriveListModel::setStore(Store* store) {
  if (store_ == store) return;
  // Drops every connection from the old store to this model, so its signals no longer reach it.
  if (store_) disconnect(store_, nullptr, this, nullptr);
  store_ = store;
  if (store_) {
    connect(store_, &Store::treeChanged, this, &DriveListModel::rebuild);
    connect(store_, &Store::homeChanged, this, &DriveListModel::rebuild);
    connect(store_, &Store::transfersChanged, this, &DriveListModel::updateStates);
    connect(store_, &Store::bindingsChanged, this, &DriveListModel::updateBuckets);
  }
  emit storeChanged();
  // Rebuilds even when the store becomes null, which empties the rows. The QPointer reads null
  // once the store is deleted.
  rebuild();
}

void DriveListModel::setSearch(const QString& search) {
  if (search_ == search) return;
  search_ = search;
  emit searchChanged();
  rebuild();
}

void DriveListModel::setRecent(bool recent) {
  if (recent_ == recent) return;
  recent_ = recent;
  emit recentChanged();
  rebuild();
}

QHash<QString, ViewLogic::FileState> DriveListModel::fileStates() const {
  return store_ ? ViewLogic::fileStates(store_->transfers()) : QHash<QString, ViewLogic::FileState>{};
}

QList<DriveListModel::Row> DriveListModel::computeRows() const {
  QList<Row> rows;
  if (!store_) return rows;
  // States are computed once per rebuild; a file with no transfer gets a default FileState.
  const QHash<QString, ViewLogic::FileState> states = fileStates();
  auto fileRow = [&states](const RemoteObject& o) {
    return Row{false, ViewLogic::lastComponent(o.key), o, states.value(o.key), {}};
  };
  // A search takes precedence over `recent`, and both replace the folder listing.
  if (!search_.isEmpty()) {
    for (const RemoteObject& o : ViewLogic::searchResults(store_->objects(), search_)) rows.append(fileRow(o));
    return rows;
  }
  if (recent_) {
    for (const RemoteObject& o : store_->recentFiles()) rows.append(fileRow(o));
    return rows;
  }
  // Folders come before files, and only folder rows carry a bucket.
  for (const QString& name : store_->currentFolders()) rows.append(Row{true, name, {}, {}, store_->bindingFor(name)});
  for (const RemoteObject& o : store_->currentFiles()) rows.append(fileRow(o));
  return rows;
}

void DriveListModel::updateStates() {
  const QHash<QString, ViewLogic::FileState> states = fileStates();
  for (int i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    if (row.folder) continue;
    const ViewLogic::FileState state = states.value(row.object.key);
    // Only status and progress are compared; an unchanged file emits nothing.
    if (state.status == row.state.status && state.progress == row.state.progress) continue;
    row.state = state;
    emit dataChanged(index(i), index(i), {StatusRole, ProgressRole});
  }
}

void DriveListModel::updateBuckets() {
  // With no store there is nothing to look up, and the buckets stay as they are.
  if (!store_) return;
  for (int i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    if (!row.folder) continue;
    const QString bucket = store_->bindingFor(row.name);
    if (bucket == row.bucket) continue;
    row.bucket = bucket;
    emit dataChanged(index(i), index(i), {BucketRole});
  }
}

void DriveListModel::rebuild() {
  QList<Row> rows = computeRows();
  // Identities must match position by position, so the same rows in a new order, [d:A, f:x]
  // becoming [f:x, d:A], reset the model.
  const bool sameRows = rows.size() == rows_.size() &&
                        std::equal(rows.begin(), rows.end(), rows_.begin(),
                                   [](const Row& a, const Row& b) { return a.identity() == b.identity(); });
  if (sameRows) {
    rows_ = std::move(rows);
    // Sizes, times and folder totals may have changed: every row's data is read again.
    if (!rows_.isEmpty()) emit dataChanged(index(0), index(int(rows_.size()) - 1));
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  // Reached only on reset; the in-place path keeps the same row count and emits no countChanged.
  emit countChanged();
}

// A flat list: a valid parent has no children.
int DriveListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant DriveListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const Row& row = rows_[index.row()];
  switch (role) {
    case KindRole:
      return row.folder ? QStringLiteral("folder") : QStringLiteral("file");
    case NameRole:
      return row.name;
    case KeyRole:
      return row.folder ? QString() : row.object.key;
    case ObjectRole:
      // Folder rows return a default-constructed object.
      return QVariant::fromValue(row.object);
    case DetailsRole:
      // Computed at every read from the Store's current folder info.
      return row.folder && store_ ? ViewLogic::folderDetails(store_->folderInfo(row.name)) : QString();
    case SymbolRole:
      return row.folder ? QStringLiteral("folder.fill") : ViewLogic::typeSymbol(row.object.key);
    case FolderRole:
      return row.folder || !store_ ? QString() : ViewLogic::folderOf(row.object.key, store_->homePrefix());
    case SizeTextRole:
      return row.folder ? QString() : Formats::bytes(row.object.size);
    case DateTextRole:
      return row.folder ? QString() : Formats::dateTime(row.object.mtime);
    case StatusRole:
      return int(row.state.status);
    case ProgressRole:
      return row.state.progress;
    case BucketRole:
      // A null bucket becomes an empty string, so delegates always receive a string.
      return row.bucket.isNull() ? QStringLiteral("") : row.bucket;
    default:
      return {};
  }
}

QHash<int, QByteArray> DriveListModel::roleNames() const {
  // These names are the role names delegates use in QML.
  return {{KindRole, "kind"},         {NameRole, "name"},     {KeyRole, "key"},           {ObjectRole, "object"},
          {DetailsRole, "details"},   {SymbolRole, "symbol"}, {FolderRole, "folder"},     {SizeTextRole, "sizeText"},
          {DateTextRole, "dateText"}, {StatusRole, "status"}, {ProgressRole, "progress"}, {BucketRole, "bucket"}};
}

}  // namespace kelvo
