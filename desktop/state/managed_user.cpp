/*
 * Decodes the administration listing into ManagedUser values. listFromJson parses the text and
 * hands each array element to userOf, which checks the required members and fills the two optional
 * texts through optionalText. Any failure at any level empties the whole result, so a caller never
 * receives a partial list.
 */
#include "desktop/state/managed_user.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kelvo {
namespace {

// optionalText reads a member that may be absent or null; false when it is of another type.
bool optionalText(const QJsonObject& object, QStringView name, QString& into) {
  const QJsonValue value = object.value(name);
  // Absent and null both leave `into` untouched, so the member keeps its null default and stays
  // distinct from an empty string.
  if (value.isUndefined() || value.isNull()) return true;
  if (!value.isString()) return false;
  into = value.toString();
  if (into.isNull()) into = QStringLiteral("");  // present, if empty: not the same as absent
  return true;
}

std::optional<ManagedUser> userOf(const QJsonValue& element) {
  if (!element.isObject()) return std::nullopt;
  const QJsonObject object = element.toObject();
  const QJsonValue name = object.value(u"name");
  const QJsonValue admin = object.value(u"admin");
  if (!name.isString() || !admin.isBool()) return std::nullopt;
  // email and s3Access_key start as null strings and change only when the listing gives them as
  // strings.
  ManagedUser user{name.toString(), {}, admin.toBool(), {}};
  if (!optionalText(object, u"email", user.email) || !optionalText(object, u"s3_access_key", user.s3Access_key)) {
    return std::nullopt;
  }
  return user;
}

}  // namespace

std::optional<QList<ManagedUser>> ManagedUser::listFromJson(const QByteArray& json) {
  const QJsonDocument document = QJsonDocument::fromJson(json);
  if (!document.isArray()) return std::nullopt;
  QList<ManagedUser> users;
  for (const QJsonValue& element : document.array()) {
    std::optional<ManagedUser> user = userOf(element);
    // A single malformed element discards the whole list.
    if (!user) return std::nullopt;
    users.append(std::move(*user));
  }
  return users;
}

}  // namespace kelvo
