#include "desktop/qml/formats.h"

#include <QDateTime>
#include <QRegularExpression>

namespace kelvo {
namespace {

// abbreviatedDate is the locale's short date with the month as a short name and the year in
// full: "1 gen 2025", "Jan 1, 2025".
QString abbreviatedDate(const QDate& date, const QLocale& locale) {
  QString format = locale.dateFormat(QLocale::LongFormat);
  // The long form names the weekday and the full month; the abbreviated one keeps day, short
  // month and year.
  format.remove(QRegularExpression(QStringLiteral("dddd[,]?\\s*")));
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return locale.toString(date, format.trimmed());
}

}  // namespace

const QLocale& Formats::locale() {
  static const QLocale italian(QLocale::Italian, QLocale::Italy);
  return italian;
}

QString Formats::shortenedTime(const QTime& time, const QLocale& locale) {
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // Seconds (with their separator, and any fraction after them) are dropped wherever the form
  // puts them: "HH:mm:ss" becomes "HH:mm", "h.mm.ss" "h.mm".
  format.remove(QRegularExpression(QStringLiteral("[^a-zA-Z']?s{1,2}([.,]z+)?")));
  return locale.toString(time, format);
}

QString Formats::bytes(quint64 count, const QLocale& locale) {
  if (count < 1000) return locale.toString(count) + QStringLiteral(" byte");
  // Decimal units; kilobytes without decimals, megabytes with one, larger units with two, and
  // no trailing zeros: "12 KB", "1,2 MB", "5,5 TB".
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = double(count) / 1000;
  int unit = 0;
  while (value >= 999.5 && unit < 5) {
    value /= 1000;
    ++unit;
  }
  const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  QString number = locale.toString(value, 'f', decimals);
  if (decimals > 0) {
    const QString point = locale.decimalPoint();
    const QString zero = locale.zeroDigit();
    while (number.endsWith(zero)) number.chop(zero.size());
    if (number.endsWith(point)) number.chop(point.size());
  }
  return number + u' ' + QLatin1String(units[unit]);
}

QString Formats::dateTime(qint64 seconds, const QLocale& locale) {
  const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
  return abbreviatedDate(when.date(), locale) + QStringLiteral(", ") + shortenedTime(when.time(), locale);
}

QString Formats::longDateTime(qint64 seconds, const QLocale& locale) {
  const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
  QString format = locale.dateFormat(QLocale::LongFormat);
  format.remove(QRegularExpression(QStringLiteral("dddd[,]?\\s*")));
  return locale.toString(when.date(), format.trimmed()) + QStringLiteral(", ") + shortenedTime(when.time(), locale);
}

}  // namespace kelvo
