// ManagedUser: one user of the server as the administration listing reports it.
//
// Identity is `name`. Optional texts are null strings when absent.
//
//   ManagedUser u{QStringLiteral("alice"), QStringLiteral("alice@example.org"), false, {}};
//   std::optional<QList<ManagedUser>> users = ManagedUser::listFromJson(reply);
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>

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

  // listFromJson decodes the administration listing: a JSON array of objects, each with "name"
  // (a string) and "admin" (true or false), and optionally "email" and "s3_access_key" (a string,
  // or null or absent for none); other members are ignored. Any element that does not fit, or a
  // text that is not such an array, gives nothing.
  static std::optional<QList<ManagedUser>> listFromJson(const QByteArray& json);

  friend bool operator==(const ManagedUser&, const ManagedUser&) = default;
};

}  // namespace kelvo
