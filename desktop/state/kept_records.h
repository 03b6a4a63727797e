// Kept records: the trash, the earlier versions of a file and the live share links, as the views
// show them: plain values copied freely, made from the core's records (core/connection/
// account_records.h) with what the views need beside them (names, the folder a file left, days
// left).
//
//   QList<TrashRecord> trash = TrashRecord::listFrom(entries, homePrefix, now);
//   for (const TrashRecord& r : trash) group[r.folder].append(r);   // by the folder they left
#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <vector>

#include "core/connection/account_records.h"

namespace kelvo {

// TrashRecord is one deleted file; identity is `id`.
struct TrashRecord {
  Q_GADGET
  Q_PROPERTY(qint64 id MEMBER id)
  Q_PROPERTY(QString key MEMBER key)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString folder MEMBER folder)
  Q_PROPERTY(quint64 size MEMBER size)
  Q_PROPERTY(qint64 mtime MEMBER mtime)
  Q_PROPERTY(qint64 deletedAt MEMBER deletedAt)
  Q_PROPERTY(qint64 purgeAt MEMBER purgeAt)
  Q_PROPERTY(int daysLeft MEMBER daysLeft)

 public:
  qint64 id = 0;
  QString key;
  // name is the file's name; folder the folder it left, relative to the account's root ("" for
  // the root itself, "Foto/2024" below it).
  QString name;
  QString folder;
  quint64 size = 0;
  qint64 mtime = 0;
  qint64 deletedAt = 0;
  qint64 purgeAt = 0;
  // daysLeft is how many days, rounded up, the file stays in the trash (0 when due now).
  int daysLeft = 0;

  static QList<TrashRecord> listFrom(const std::vector<TrashEntry>& entries, const QString& homePrefix, qint64 now);

  friend bool operator==(const TrashRecord&, const TrashRecord&) = default;
};

// VersionRecord is one earlier content of a file; identity is `id`.
struct VersionRecord {
  Q_GADGET
  Q_PROPERTY(qint64 id MEMBER id)
  Q_PROPERTY(quint64 size MEMBER size)
  Q_PROPERTY(qint64 mtime MEMBER mtime)
  Q_PROPERTY(qint64 replacedAt MEMBER replacedAt)

 public:
  qint64 id = 0;
  quint64 size = 0;
  qint64 mtime = 0;
  qint64 replacedAt = 0;

  static QList<VersionRecord> listFrom(const std::vector<ObjectVersion>& versions);

  friend bool operator==(const VersionRecord&, const VersionRecord&) = default;
};

// LinkRecord is one live share link; identity is `ref`. `url` is its address, empty for links
// the server made before it kept their addresses for their owners.
struct LinkRecord {
  Q_GADGET
  Q_PROPERTY(QString ref MEMBER ref)
  Q_PROPERTY(QString key MEMBER key)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString url MEMBER url)
  Q_PROPERTY(qint64 createdAt MEMBER createdAt)
  Q_PROPERTY(qint64 expiresAt MEMBER expiresAt)
  Q_PROPERTY(quint64 downloads MEMBER downloads)

 public:
  QString ref;
  QString key;
  QString name;
  QString url;
  // createdAt is 0 when the server did not record it.
  qint64 createdAt = 0;
  qint64 expiresAt = 0;
  quint64 downloads = 0;

  static QList<LinkRecord> listFrom(const std::vector<LinkInfo>& links);

  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

}  // namespace kelvo
