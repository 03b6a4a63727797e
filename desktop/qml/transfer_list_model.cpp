/*
 * Keeps a list model's rows in step with the Store's transfer records by diffing rather than
 * resetting. Each sync takes the window of records, removes the rows whose id is gone, then walks
 * records and rows together, inserting runs of new records and updating changed rows with only the
 * roles that differ. When ids appear in a different order, it falls back to a full reset. Rows are
 * matched by the record's id, and countChanged fires only when the row total moves.
 */
#include "desktop/qml/transfer_list_model.h"

#include <QSet>

#include "desktop/qml/view_logic.h"

namespace kelvo {

TransferListModel::TransferListModel(QObject* parent) : QAbstractListModel(parent) {}

void TransferListModel::setStore(Store* store) {
  if (store_ == store) return;
  // Drops every connection from the old Store to this model, so its transfer changes no longer
  // trigger sync.
  if (store_) disconnect(store_, nullptr, this, nullptr);
  store_ = store;
  if (store_) connect(store_, &Store::transfersChanged, this, &TransferListModel::sync);
  emit storeChanged();
  sync();
}

void TransferListModel::setLimit(int limit) {
  if (limit_ == limit) return;
  limit_ = limit;
  emit limitChanged();
  sync();
}

QList<Transfer> TransferListModel::window() const {
  if (!store_) return {};
  const QList<Transfer> all = store_->transfers();
  // A negative limit shows all records; with limit 4 and six records, mid(2) keeps the last four.
  if (limit_ < 0 || all.size() <= limit_) return all;
  return all.mid(all.size() - limit_);
}

void TransferListModel::sync() {
  const QList<Transfer> records = window();
  const int before = count();
  removeLeft(records);
  // Any inserts or updates made before a false return are overwritten by this reset.
  if (!insertAndUpdate(records)) {
    beginResetModel();
    rows_.clear();
    for (const Transfer& record : records) rows_.append(record);
    endResetModel();
  }
  // countChanged is also the notifier of the empty property.
  if (count() != before) emit countChanged();
}

void TransferListModel::removeLeft(const QList<Transfer>& records) {
  QSet<QUuid> kept;
  for (const Transfer& record : records) kept.insert(record.id);
  // From the end, one removal per run of consecutive rows.
  for (int last = count() - 1; last >= 0;) {
    if (kept.contains(rows_[last].id)) {
      --last;
      continue;
    }
    int first = last;
    while (first > 0 && !kept.contains(rows_[first - 1].id)) --first;
    beginRemoveRows({}, first, last);
    rows_.remove(first, last - first + 1);
    endRemoveRows();
    last = first - 1;
  }
}

bool TransferListModel::insertAndUpdate(const QList<Transfer>& records) {
  QSet<QUuid> shown;
  for (const Transfer& row : rows_) shown.insert(row.id);
  int row = 0;
  for (qsizetype i = 0; i < records.size();) {
    if (row < count() && rows_[row].id == records[i].id) {
      const QList<int> roles = changedRoles(rows_[row], records[i]);
      if (!roles.isEmpty()) {
        rows_[row] = records[i];
        emit dataChanged(index(row), index(row), roles);
      }
      ++row;
      ++i;
      continue;
    }
    // A record already shown but not at this row means the order differs, and the caller resets.
    if (shown.contains(records[i].id)) return false;
    // One insertion per run of new records.
    qsizetype end = i;
    while (end < records.size() && !shown.contains(records[end].id)) ++end;
    // Example: rows A,B and records A,X,Y,B insert X and Y as rows 1..2, then B matches row 3.
    beginInsertRows({}, row, row + int(end - i) - 1);
    for (qsizetype j = i; j < end; ++j) rows_.insert(row + int(j - i), records[j]);
    endInsertRows();
    row += int(end - i);
    i = end;
  }
  // After removeLeft every row is in the records, so rows left past the walk mean a different
  // order.
  return row == count();
}

QList<int> TransferListModel::changedRoles(const Transfer& before, const Transfer& after) {
  QList<int> roles;
  // fileName derives from name, failed from error, and progress from done and total, so each
  // derived role is announced together with its source.
  if (before.name != after.name) roles << NameRole << FileNameRole;
  if (before.upload != after.upload) roles << UploadRole;
  if (before.done != after.done) roles << DoneRole;
  if (before.total != after.total) roles << TotalRole;
  if (before.done != after.done || before.total != after.total) roles << ProgressRole;
  if (before.finished != after.finished) roles << FinishedRole;
  if (before.error != after.error) roles << ErrorRole << FailedRole;
  return roles;
}

int TransferListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
  // Rejects invalid indices and any index with a parent, since the list has one level.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Transfer& transfer = rows_[index.row()];
  switch (role) {
    case NameRole:
      return transfer.name;
    case FileNameRole:
      return ViewLogic::lastComponent(transfer.name);
    case UploadRole:
      return transfer.upload;
    case DoneRole:
      return transfer.done;
    case TotalRole:
      return transfer.total;
    case ProgressRole:
      return ViewLogic::progress(transfer);
    case FinishedRole:
      return transfer.finished;
    case ErrorRole:
      return transfer.error;
    case FailedRole:
      return !transfer.error.isEmpty();
    default:
      return {};
  }
}

QHash<int, QByteArray> TransferListModel::roleNames() const {
  return {{NameRole, "name"},         {FileNameRole, "fileName"}, {UploadRole, "upload"},
          {DoneRole, "done"},         {TotalRole, "total"},       {ProgressRole, "progress"},
          {FinishedRole, "finished"}, {ErrorRole, "error"},       {FailedRole, "failed"}};
}

}  // namespace kelvo
