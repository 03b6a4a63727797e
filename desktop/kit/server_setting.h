// The persisted "server" setting (host and port joined by a colon), shared by the desktop
// application and the command-line client, so that both talk to the same server by default.
//
//   QString server = persistedServer();   // the saved value, or the default
//   persistServer("drive.example.org:7443");
#pragma once

#include <QString>

namespace kelvo {

// DEFAULT_SERVER is used when nothing is saved and KELVO_DEFAULT_SERVER is not set.
inline constexpr char DEFAULT_SERVER[] = "drive.kelvo.ch:7443";

// defaultServer is KELVO_DEFAULT_SERVER when set and not empty, else DEFAULT_SERVER.
QString defaultServer();

// persistedServer is the saved "server" value, or defaultServer() when none is saved.
QString persistedServer();

// persistServer saves `server` under "server".
void persistServer(const QString& server);

}  // namespace kelvo
