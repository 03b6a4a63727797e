// PageConfig: the settings of the user's public transfer page, as the page sheet edits them.
//
// The empty configuration (the default value) has an empty handle and title and scene 0.
//
//   PageConfig page{QStringLiteral("anna"), QStringLiteral("Anna's files"), 2};
//   PageConfig saved = PageConfig::fromJson(reply);
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace kelvo {

struct PageConfig {
  Q_GADGET
  Q_PROPERTY(QString handle MEMBER handle)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(qint64 scene MEMBER scene)

 public:
  // handle is the page's handle, the first label of its host name.
  QString handle;
  // title is the title the page shows.
  QString title;
  // scene is the index of the page's background scene.
  qint64 scene = 0;

  // fromJson reads the server's page answer: "handle" and "title" when they are strings, "scene"
  // when it is a whole number; anything else keeps the empty value, and a text that is not a
  // JSON object gives the empty configuration.
  static PageConfig fromJson(const QByteArray& json);

  friend bool operator==(const PageConfig&, const PageConfig&) = default;
};

}  // namespace kelvo
