// Formats: how the views write byte counts and times.
//
// The views speak Italian, so they write numbers and dates the Italian way whatever the system's
// locale is (under LANG=C a date would otherwise read "1 Jan 2025, 12:00:00" in an Italian
// sentence). Byte counts use decimal units as file sizes are shown ("12 KB", "1,2 MB"); times an
// abbreviated date with a shortened time, or a long date with a shortened time; a shortened time
// has hours and minutes, never seconds, in every locale.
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

  // locale is the views' locale: Italian (Italy), whatever the system's.
  static const QLocale& locale();

  // bytes writes `count` bytes with decimal units (kB = 1000 bytes), as a file size.
  Q_INVOKABLE static QString bytes(quint64 count, const QLocale& locale = Formats::locale());
  // dateTime writes `seconds` since 1970 (UTC) as an abbreviated date and a shortened time, in
  // local time.
  Q_INVOKABLE static QString dateTime(qint64 seconds, const QLocale& locale = Formats::locale());
  // longDateTime writes `seconds` since 1970 as a long date and a shortened time, in local time.
  Q_INVOKABLE static QString longDateTime(qint64 seconds, const QLocale& locale = Formats::locale());
  // shortenedTime is the locale's short time without seconds: "09:05" in Italian, "9:05 AM" in
  // American English, "09:05" for the C locale (whose short form has seconds).
  static QString shortenedTime(const QTime& time, const QLocale& locale = Formats::locale());
};

}  // namespace kelvo
