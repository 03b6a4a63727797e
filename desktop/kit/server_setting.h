// The persisted "server" setting (host and port joined by a colon), shared by the desktop
// application and the command-line client, so that both talk to the same server by default.
//
//   QString server = persistedServer();   // the saved value, or the default
//   QString field = editedServer();        // the saved value even when empty
//   persistServer("drive.example.org:7443");
#pragma once

#include <QString>

namespace kelvo {

// DEFAULT_SERVER is used when nothing is saved and KELVO_DEFAULT_SERVER is not set.
inline constexpr char DEFAULT_SERVER[] = "drive.kelvo.ch:7443";

// defaultServer is KELVO_DEFAULT_SERVER when set and not empty, else DEFAULT_SERVER.
QString defaultServer();

// persistedServer is the saved "server" value, or defaultServer() when none (or an empty one)
// is saved: the server a program talks to.
QString persistedServer();

// editedServer is the saved "server" value as the user left it, empty included; defaultServer()
// only when nothing was ever saved: what the sign-in screen's server field shows.
QString editedServer();

// persistServer saves `server` under "server".
void persistServer(const QString& server);

}  // namespace kelvo
