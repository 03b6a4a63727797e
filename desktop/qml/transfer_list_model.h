// TransferListModel: the Store's transfer records, as rows for a ListView or a Repeater.
//
// It follows the Store's `transfers` and changes only what changed: records appended become
// inserted rows, records cleared become removed rows, and a progress report (one record's done and
// total) changes that one row's progress roles. `limit` keeps only the last records (the strip shows
// four); a record that leaves that window is a removed row.
//
// In QML:
//   Repeater { model: TransferListModel { store: Store; limit: 4 } }
//   // delegate roles: name (the object's key), fileName, upload, done, total, progress (0..1),
//   //                 finished, error, failed
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QPointer>

#include "desktop/state/store.h"
#include "desktop/state/transfer.h"

namespace kelvo {

class TransferListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kelvo::Store* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(int limit READ limit WRITE setLimit NOTIFY limitChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY countChanged)

 public:
  enum Role {
    NameRole = Qt::UserRole + 1,
    FileNameRole,
    UploadRole,
    DoneRole,
    TotalRole,
    ProgressRole,
    FinishedRole,
    ErrorRole,
    FailedRole
  };

  explicit TransferListModel(QObject* parent = nullptr);

  Store* store() const { return store_; }
  void setStore(Store* store);
  // limit is how many of the last records are rows; negative (the default) for all of them.
  int limit() const { return limit_; }
  void setLimit(int limit);
  int count() const { return int(rows_.size()); }
  bool empty() const { return rows_.isEmpty(); }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void storeChanged();
  void limitChanged();
  void countChanged();

 private:
  // sync brings the rows to the Store's records: removals, then insertions, then each row whose
  // record changed, with the roles that changed; an order it cannot follow resets the model.
  void sync();
  // window is the records the rows show: the last `limit_` of the Store's.
  QList<Transfer> window() const;
  // removeLeft removes the rows whose record is not in `records`.
  void removeLeft(const QList<Transfer>& records);
  // insertAndUpdate inserts the records missing from the rows and updates the others; false when
  // the rows are not in the records' order.
  bool insertAndUpdate(const QList<Transfer>& records);
  // changedRoles are the roles whose value differs between two states of a record.
  static QList<int> changedRoles(const Transfer& before, const Transfer& after);

  QPointer<Store> store_;
  int limit_ = -1;
  // rows_ are the records as the rows show them, a copy of their own, so that the Store changes its
  // list in place without copying it.
  QList<Transfer> rows_;
};

}  // namespace kelvo
