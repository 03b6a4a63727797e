// CreatedLink: the share link just made for one file, shown by the link sheet.
//
//   CreatedLink link{QUuid::createUuid(), QStringLiteral("a.txt"), url, expiresAt};
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>

namespace kelvo {

struct CreatedLink {
  Q_GADGET
  Q_PROPERTY(QUuid id MEMBER id)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString url MEMBER url)
  Q_PROPERTY(qint64 expiresAt MEMBER expiresAt)

 public:
  // id is new for every link.
  QUuid id;
  // name is the last path component of the object's key.
  QString name;
  // url is the link as the server made it.
  QString url;
  // expiresAt is the expiry in seconds since 1970-01-01 UTC.
  qint64 expiresAt = 0;

  friend bool operator==(const CreatedLink&, const CreatedLink&) = default;
};

}  // namespace kelvo
