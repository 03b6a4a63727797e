// DriveListModel: the rows of the drive window's list, for a ListView.
//
// Without a search it lists the folder shown: one row per sub-folder (sorted), then one per file
// (in listing order). With a search it lists the search results: every file of the account whose
// key contains the text, ignoring case. With `recent` (and no search) it lists the files modified
// last across the account, newest first. Each row carries what its view shows, computed here.
//
// When the Store's listing is assigned again, rows that stay keep their place and their delegate
// (a poll that finds the same files leaves the rows' open menus and dialogs alone); only a
// different set of rows resets the model. A file's status and progress follow the Store's
// transfers, a folder's bucket its published folders: each change re-reads those roles of the
// rows whose value changed, and only theirs.
//
// In QML:
//   ListView { model: DriveListModel { store: Store; search: searchField.text } }
//   // delegate roles: kind ("folder" | "file"), name, key, object, details, symbol, folder,
//   //                 sizeText, dateText, status (ViewLogic.FileStatus), progress (0..1),
//   //                 bucket (the folder's S3 bucket, "" when it is not published)
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QPointer>

#include "desktop/qml/view_logic.h"
#include "desktop/state/remote_object.h"
#include "desktop/state/store.h"

namespace kelvo {

class DriveListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kelvo::Store* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
  Q_PROPERTY(bool recent READ recent WRITE setRecent NOTIFY recentChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY countChanged)

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    NameRole,
    KeyRole,
    ObjectRole,
    DetailsRole,
    SymbolRole,
    FolderRole,
    SizeTextRole,
    DateTextRole,
    StatusRole,
    ProgressRole,
    BucketRole
  };

  // Row is one entry: a folder (name only) or a file (its object).
  struct Row {
    bool folder = false;
    QString name;
    RemoteObject object;
    // state is a file's status and progress; bucket a folder's bucket, null when not published.
    ViewLogic::FileState state;
    QString bucket;
    // identity is what stays the same while the row stays: "d:<name>" or "f:<key>".
    QString identity() const;
  };

  explicit DriveListModel(QObject* parent = nullptr);

  Store* store() const { return store_; }
  void setStore(Store* store);
  QString search() const { return search_; }
  void setSearch(const QString& search);
  bool recent() const { return recent_; }
  void setRecent(bool recent);
  int count() const { return int(rows_.size()); }
  bool empty() const { return rows_.isEmpty(); }
  const QList<Row>& rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void storeChanged();
  void searchChanged();
  void recentChanged();
  void countChanged();

 private:
  // rebuild recomputes the rows from the Store and the search text.
  void rebuild();
  QList<Row> computeRows() const;
  // updateStates and updateBuckets re-read the files' states and the folders' buckets, with a
  // dataChanged of those roles for each row whose value changed.
  void updateStates();
  void updateBuckets();
  // fileStates are the states of the Store's transfers, by key.
  QHash<QString, ViewLogic::FileState> fileStates() const;

  QPointer<Store> store_;
  QString search_;
  bool recent_ = false;
  QList<Row> rows_;
};

}  // namespace kelvo
