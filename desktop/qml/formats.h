// Formats: how the views write byte counts and times, in the user's locale.
//
// Byte counts use decimal units as file sizes are shown ("12 KB", "1,2 MB" in Italian); times
// an abbreviated date with a short time, or a long date with a short time.
//
//   Formats::bytes(12'000);          // "12 KB"
//   Formats::dateTime(1735689600);   // e.g. "1 gen 2025, 01:00"
// In QML: Formats.bytes(size)
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>

namespace kelvo {

class Formats : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // bytes writes `count` bytes with decimal units (kB = 1000 bytes), as a file size.
  Q_INVOKABLE static QString bytes(quint64 count, const QLocale& locale = QLocale());
  // dateTime writes `seconds` since 1970 (UTC) as an abbreviated date and a short time, in local
  // time.
  Q_INVOKABLE static QString dateTime(qint64 seconds, const QLocale& locale = QLocale());
  // longDateTime writes `seconds` since 1970 as a long date and a short time, in local time.
  Q_INVOKABLE static QString longDateTime(qint64 seconds, const QLocale& locale = QLocale());
};

}  // namespace kelvo
