#include "desktop/state/published_folders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kelvo {

std::optional<QMap<QString, QString>> bindingsFromJson(const QByteArray& json) {
  const QJsonDocument document = QJsonDocument::fromJson(json);
  if (!document.isArray()) return std::nullopt;
  QMap<QString, QString> bindings;
  for (const QJsonValue& element : document.array()) {
    if (!element.isObject()) return std::nullopt;
    const QJsonObject object = element.toObject();
    for (const QJsonValue& member : object) {
      if (!member.isString()) return std::nullopt;
    }
    if (object.contains(u"folder") && object.contains(u"bucket")) {
      bindings.insert(object.value(u"folder").toString(), object.value(u"bucket").toString());
    }
  }
  return bindings;
}

}  // namespace kelvo
