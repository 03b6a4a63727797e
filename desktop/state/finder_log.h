// FinderLog: the plain-text log of the drive registration, "/tmp/kelvo-finder.log".
//
// The command-line options that drive the registration without a window (and every add request)
// leave one line per event here, for whoever has to find out later why the drive is or is not
// there: the UTC date and time, a space, the message.
//
//   FinderLog log;                                   // "/tmp/kelvo-finder.log"
//   log.append(QStringLiteral("domain add OK"));     // "2025-01-31 09:15:02 +0000 domain add OK\n"
//
// The file has a fixed name in a folder every user can write, so it is created private (0600),
// never written through a symbolic link, and left alone when another user owns it. Failures are
// silent: the line is lost. Safe from any thread; each line is one write.
#pragma once

#include <QString>

namespace kelvo {

class FinderLog {
 public:
  // DEFAULT_PATH is where the product's log lives.
  static constexpr char DEFAULT_PATH[] = "/tmp/kelvo-finder.log";

  explicit FinderLog(QString path = QString::fromLatin1(DEFAULT_PATH)) : path_(std::move(path)) {}

  // append writes "{YYYY-MM-DD hh:mm:ss} +0000 {message}\n", the time in UTC.
  void append(const QString& message) const;

  const QString& path() const { return path_; }

 private:
  QString path_;
};

}  // namespace kelvo
