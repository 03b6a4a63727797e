// RecordListModel: the rows of the places that list records rather than files, for a ListView:
// the trash, the live links, what is shared (published folders, then files with live links)
// and the earlier versions of a file. Each row carries the texts its view shows, computed here;
// the rows follow the Store's records as they are read again.
//
// In QML:
//   ListView { model: RecordListModel { store: Store; kind: "trash" } }
//   // roles by kind:
//   //   trash:    entryId, name, typeSymbol, folder (the section: "Home" or "Foto/2024"), sizeText,
//   //             leftText ("ancora 12 giorni"), endingSoon, deletedText
//   //   links:    ref, url (empty when the server kept no address), name, folder, expiryText,
//             downloadsText
//   //   shared:   group (the section), kind ("bucket" | "file"), name, detail, bucket, endpoint,
//   //             key, noteText
//   //   versions: versionId, dateText, sizeText, replacedText
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QPointer>
#include <QVariantMap>

#include "desktop/state/store.h"

namespace kelvo {

class RecordListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kelvo::Store* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY countChanged)

 public:
  explicit RecordListModel(QObject* parent = nullptr);

  Store* store() const { return store_; }
  void setStore(Store* store);
  QString kind() const { return kind_; }
  void setKind(const QString& kind);
  int count() const { return int(rows_.size()); }
  bool empty() const { return rows_.isEmpty(); }
  const QList<QVariantMap>& rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The rows of each kind, from the records (tested on their own).
  static QList<QVariantMap> trashRows(const QList<TrashRecord>& trash);
  static QList<QVariantMap> linkRows(const QList<LinkRecord>& links, const QString& homePrefix);
  static QList<QVariantMap> sharedRows(const QMap<QString, QString>& bindings, const QList<LinkRecord>& links,
                                       const Store& store);
  static QList<QVariantMap> versionRows(const QList<VersionRecord>& versions);
  // daysLeftText is "oggi", "ancora 1 giorno" or "ancora N giorni".
  static QString daysLeftText(int days);
  // downloadsText is "nessun download", "1 download" or "N download".
  static QString downloadsText(quint64 downloads);

 signals:
  void storeChanged();
  void kindChanged();
  void countChanged();

 private:
  void rebuild();
  QStringList roles() const;

  QPointer<Store> store_;
  QString kind_;
  QList<QVariantMap> rows_;
};

}  // namespace kelvo
