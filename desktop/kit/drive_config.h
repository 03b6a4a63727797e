// DriveConfig: the connection file the desktop application hands to the drive extension, and the
// diagnostic log that both programs append to.
//
// The files shared with the extension live in the folder ".kelvo" of the real home directory.
// The application writes the server address and the session token there whenever a session is
// installed; the extension reads them to connect on its own. Writes replace the file atomically
// and keep it private (0600), since it holds a token.
//
//   DriveConfig config{store.server(), token};
//   if (auto saved = config.save(); !saved) return false;
//
//   if (std::optional<DriveConfig> config = DriveConfig::load())   // in the extension
//     connect(config->server, config->token);
//   DriveConfig::debugTrace(QStringLiteral("working set signalled"));
#pragma once

#include <QString>
#include <QUrl>

#include <expected>
#include <optional>

#include "desktop/kit/safe_file.h"

namespace kelvo {

struct DriveConfig {
  // server is the server address, host and port joined by a colon, as the application connects.
  QString server;
  // token is the session token the extension signs in with.
  QString token;

  // realHome is the home directory the user database records for this user (so a process whose
  // HOME points elsewhere still finds the application's files), or HOME when that lookup fails.
  // KELVO_HOME, when set, names it instead: the application, the drive and the command-line
  // client started with the same value share their files there (tests, scripted set-ups).
  static QUrl realHome();

  // sharedPath is the path of `name` inside ".kelvo" of the real home directory.
  static QString sharedPath(const QString& name);

  // configURL is ".kelvo/connection.json" in the real home directory.
  static QUrl configURL();

  // save writes this record as the JSON object {"server":...,"token":...} to configURL(): it
  // creates ".kelvo" (mode 0700) and missing parents, then replaces the file atomically; the new
  // file has mode 0600. The first failing step is returned; nothing is undone.
  [[nodiscard]] std::expected<void, FileError> save() const;

  // load reads and decodes configURL(); both members must be strings, other members are ignored.
  // When the file is missing, unreadable or invalid it logs "read {path} failed: {error}" with
  // debugTrace and returns nothing.
  static std::optional<DriveConfig> load();

  // debugTrace appends "{UTC date and time} [{process name}] {message}\n", e.g.
  // "2025-01-31 09:15:02 +0000 [kelvo-drive] read ... failed: ...", to ".kelvo/finder.log" in the
  // real home, or to "finder.log" in the temporary directory when that cannot be written. A log
  // is created with mode 0600, is never followed through a symbolic link and must belong to this
  // user. The folder is never created here; nothing is reported; when both fail the line is lost.
  // Safe to call from any thread.
  static void debugTrace(const QString& message);

  // overrideRealHome makes realHome() return `path` for the rest of the process; an empty path
  // restores the lookup. Tests use it to keep their files in a temporary folder.
  static void overrideRealHome(const QString& path);

  friend bool operator==(const DriveConfig&, const DriveConfig&) = default;
};

}  // namespace kelvo
