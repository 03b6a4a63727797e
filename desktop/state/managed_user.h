// ManagedUser: one user of the server as the administration listing reports it.
//
// Identity is `name`. Optional texts are null strings when absent.
//
//   ManagedUser u{QStringLiteral("alice"), QStringLiteral("alice@example.org"), false, {}};
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

namespace kelvo {

struct ManagedUser {
  Q_GADGET
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString email MEMBER email)
  Q_PROPERTY(bool admin MEMBER admin)
  Q_PROPERTY(QString s3Access_key MEMBER s3Access_key)

 public:
  // name is the account name (also its home bucket).
  QString name;
  // email is the account's e-mail, or a null string when the listing has none.
  QString email;
  // admin is true for administrators.
  bool admin = false;
  // s3Access_key is the account's S3 access key, or a null string when the listing has none.
  QString s3Access_key;

  friend bool operator==(const ManagedUser&, const ManagedUser&) = default;
};

}  // namespace kelvo
