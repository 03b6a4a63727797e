/*
 * Turns the published-folder listing into a folder-to-bucket map and rejects the whole text on any
 * non-object element or non-string member.
 */
#include "desktop/state/published_folders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "desktop/kit/utf8.h"

namespace kelvo {

std::optional<QMap<QString, QString>> bindingsFromJson(const QByteArray& json) {
  const QJsonDocument document = QJsonDocument::fromJson(json);
  if (!document.isArray()) return std::nullopt;
  QList<std::pair<QString, QString>> listed;
  for (const QJsonValue& element : document.array()) {
    if (!element.isObject()) return std::nullopt;
    const QJsonObject object = element.toObject();
    for (const QJsonValue& member : object) {
      if (!member.isString()) return std::nullopt;
    }
    // Elements lacking either member are skipped, not rejected; members were already checked to be
    // strings.
    if (object.contains(u"folder") && object.contains(u"bucket")) {
      listed.append({object.value(u"folder").toString(), object.value(u"bucket").toString()});
    }
  }
  // The pairs go to mergeSameKeys in listing order.
  return mergeSameKeys(listed);
}

}  // namespace kelvo
