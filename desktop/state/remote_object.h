// RemoteObject: one listed file of the account, as the drive window shows it.
//
// A plain value copied freely; lists of them are keyed by `key`. Folder markers (keys ending in
// "/") are never RemoteObjects: they live in the Store's explicitFolders.
//
//   RemoteObject file{QStringLiteral("alice/docs/a.txt"), 1200, 1735689600};
//   if (file == other) ...   // all three fields equal
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

namespace kelvo {

struct RemoteObject {
  Q_GADGET
  Q_PROPERTY(QString key MEMBER key)
  Q_PROPERTY(quint64 size MEMBER size)
  Q_PROPERTY(qint64 mtime MEMBER mtime)

 public:
  // key is the full object key.
  QString key;
  // size is the object's size in bytes.
  quint64 size = 0;
  // mtime is the modification time in seconds since 1970-01-01 UTC.
  qint64 mtime = 0;

  friend bool operator==(const RemoteObject&, const RemoteObject&) = default;
};

}  // namespace kelvo
