#include "desktop/kit/server_setting.h"

#include <QSettings>

namespace kelvo {
namespace {

// settings names the application's settings explicitly, so that programs without the
// application's organisation and name (the command-line client) read the same file.
QSettings settings() { return QSettings(QSettings::IniFormat, QSettings::UserScope, "Kelvo", "Kelvo Drive"); }

constexpr char KEY[] = "server";

}  // namespace

QString defaultServer() {
  const QString env = qEnvironmentVariable("KELVO_DEFAULT_SERVER");
  return env.isEmpty() ? QString::fromLatin1(DEFAULT_SERVER) : env;
}

QString persistedServer() {
  const QString saved = settings().value(KEY).toString();
  return saved.isEmpty() ? defaultServer() : saved;
}

QString editedServer() {
  const QSettings saved = settings();
  return saved.contains(KEY) ? saved.value(KEY).toString() : defaultServer();
}

void persistServer(const QString& server) { settings().setValue(KEY, server); }

}  // namespace kelvo
