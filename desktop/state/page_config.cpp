#include "desktop/state/page_config.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kelvo {

PageConfig PageConfig::fromJson(const QByteArray& json) {
  const QJsonDocument document = QJsonDocument::fromJson(json);
  if (!document.isObject()) return {};
  const QJsonObject object = document.object();
  PageConfig page;
  if (const QJsonValue handle = object.value(u"handle"); handle.isString()) page.handle = handle.toString();
  if (const QJsonValue title = object.value(u"title"); title.isString()) page.title = title.toString();
  // Only a whole number that fits counts: text, 2.5 or 1e30 are not a scene index.
  page.scene = object.value(u"scene").toInteger(0);
  return page;
}

}  // namespace kelvo
