/*
 * Finds the folder shared with the drive extension, and reads, writes and logs there. realHomePath
 * picks the home directory in a fixed order (test override, KELVO_HOME, the user database, Qt's
 * home path), and every path here derives from it. save and load exchange the connection file as a
 * two-member JSON object, and load reports any failure to the shared log through debugTrace. The
 * override is the only mutable shared state, and a mutex guards it.
 */
#include "desktop/kit/drive_config.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <vector>

namespace kelvo {
namespace {

// The connection file is a few hundred bytes; anything far larger is not ours to load.
constexpr qsizetype maxConfigBytes = 1 << 20;

// Set by overrideRealHome and read by every path lookup, possibly from other threads, hence the
// lock.
std::mutex homeOverrideLock;
QString homeOverride;

QString homeFromUserDatabase() {
  // sysconf may report no limit (-1), in which case 16384 bytes is the first size; getpwuid_r's
  // ERANGE doubles the buffer until the entry fits.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // found stays null when this user has no entry; the empty result makes realHomePath fall back to
  // QDir::homePath.
  if (found == nullptr || found->pw_dir == nullptr) return {};
  return QFile::decodeName(found->pw_dir);
}

QString realHomePath() {
  {
    std::lock_guard guard(homeOverrideLock);
    if (!homeOverride.isEmpty()) return homeOverride;
  }
  if (const QString named = qEnvironmentVariable("KELVO_HOME"); !named.isEmpty()) return QDir::cleanPath(named);
  QString home = homeFromUserDatabase();
  if (home.isEmpty()) home = QDir::homePath();
  return QDir::cleanPath(home);
}

// decode turns the file's bytes into a record, or says why it cannot.
std::expected<DriveConfig, QString> decode(const QByteArray& json) {
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    // The parser's message gets the byte offset appended, so a broken file can be located from the
    // log line.
    return std::unexpected(parseError.errorString() + QStringLiteral(" at offset ") +
                           QString::number(parseError.offset));
  }
  if (!document.isObject()) return std::unexpected(QStringLiteral("not a JSON object"));
  const QJsonObject object = document.object();
  DriveConfig config;
  // Both members are read alike through pointers into config; the first one that is missing or not
  // a string ends the decode, and the error names it.
  for (auto [key, field] : {std::pair{"server", &config.server}, std::pair{"token", &config.token}}) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString()) {
      return std::unexpected(QStringLiteral("member \"%1\" is missing or not a string").arg(QLatin1String(key)));
    }
    *field = value.toString();
  }
  return config;
}

}  // namespace

QUrl DriveConfig::realHome() { return QUrl::fromLocalFile(realHomePath()); }

QString DriveConfig::sharedPath(const QString& name) { return realHomePath() + QStringLiteral("/.kelvo/") + name; }

QUrl DriveConfig::configURL() { return QUrl::fromLocalFile(sharedPath(QStringLiteral("connection.json"))); }

std::expected<void, FileError> DriveConfig::save() const {
  const QString path = configURL().toLocalFile();
  if (auto made = makeFolders(realHomePath() + QStringLiteral("/.kelvo")); !made) return made;
  const QJsonObject object{{QStringLiteral("server"), server}, {QStringLiteral("token"), token}};
  return writeFileAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<DriveConfig> DriveConfig::load() {
  const QString path = configURL().toLocalFile();
  // Read failures and decode failures end up in one error string, so a single log line reports
  // either.
  std::expected<DriveConfig, QString> config = std::unexpected(QString());
  if (auto bytes = readWholeFile(path, maxConfigBytes); bytes) {
    config = decode(*bytes);
  } else {
    config = std::unexpected(qt_error_string(bytes.error().code));
  }
  if (!config) {
    debugTrace(QStringLiteral("read ") + path + QStringLiteral(" failed: ") + config.error());
    return std::nullopt;
  }
  return *config;
}

void DriveConfig::debugTrace(const QString& message) {
  const QString time = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  const QByteArray line = (time + QStringLiteral(" +0000 [") + QFile::decodeName(program_invocation_short_name) +
                           QStringLiteral("] ") + message + u'\n')
                              .toUtf8();
  // The temporary directory is used only when the shared log cannot be appended to; the outcome of
  // that second attempt is ignored.
  if (appendToPrivateFile(sharedPath(QStringLiteral("finder.log")), line)) return;
  (void)appendToPrivateFile(QDir::tempPath() + QStringLiteral("/finder.log"), line);
}

void DriveConfig::overrideRealHome(const QString& path) {
  std::lock_guard guard(homeOverrideLock);
  // An empty path clears the override; any other path is normalised like the other sources.
  homeOverride = path.isEmpty() ? QString() : QDir::cleanPath(path);
}

}  // namespace kelvo
