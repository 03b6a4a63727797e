/*
 * Stamps each message with the current UTC time and appends it to the log file as one line.
 */
#include "desktop/state/finder_log.h"

#include <QDateTime>

#include "desktop/kit/safe_file.h"

namespace kelvo {

void FinderLog::append(const QString& message) const {
  // The pattern uses zero-padded 24-hour fields, so every stamp has the same width.
  const QString time = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  (void)appendToPrivateFile(path_, (time + QStringLiteral(" +0000 ") + message + u'\n').toUtf8());
}

}  // namespace kelvo
