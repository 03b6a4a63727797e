// DriveSocket: how the desktop application speaks to the running drive extension.
//
// While the drive extension runs it listens on a Unix stream socket, ".kelvo/drive.sock" in the
// real home directory. The application tells it what happened with one-line commands, one
// connection per command: "signal-working-set" (files changed: enumerate the working set
// again) and "reimport-all" (a new session: read the whole account again). Nothing is answered.
// When nobody listens the command is simply not sent: the extension reads everything afresh
// when it starts.
//
//   auto sent = sendDriveCommand(DriveConfig::sharedPath(DRIVE_SOCKET_NAME), SIGNAL_WORKING_SET);
//   if (sent && *sent == Delivery::NoListener) { /* no extension running: nothing to tell */ }
//
// Sending never waits: the connection and the write are non-blocking, and a command is a few
// bytes into an empty socket buffer. Safe from any thread.
#pragma once

#include <QString>

#include <expected>

#include "desktop/kit/safe_file.h"

namespace kelvo {

// DRIVE_SOCKET_NAME is the socket's name inside ".kelvo".
inline constexpr char DRIVE_SOCKET_NAME[] = "drive.sock";

// The commands, each sent as the word and a line feed.
inline constexpr char SIGNAL_WORKING_SET[] = "signal-working-set";
inline constexpr char REIMPORT_ALL[] = "reimport-all";

// STATUS and UNMOUNT are answered with one line: the drive's status as a JSON object, and "ok"
// or "refused: {why}" (drive_process.h reads them).
inline constexpr char STATUS[] = "status";
inline constexpr char UNMOUNT[] = "unmount";

// Delivery says whether a command reached a listener.
enum class Delivery { Delivered, NoListener };

// sendDriveCommand connects to the socket at `socketPath` and writes `command` and a line feed.
// NoListener when there is no socket, nobody accepts on it, its path does not fit a socket
// address, or its listener runs as another user (it is then not told anything). A listener
// that cannot take the line at once (its queue is full, it hung up) gives the failing call.
// connectDriveSocket connects to the socket at `socketPath` (the descriptor is non-blocking and
// closed on exec) and returns it; -1 when nobody of this user listens there, as for NoListener.
[[nodiscard]] std::expected<int, FileError> connectDriveSocket(const QString& socketPath);

[[nodiscard]] std::expected<Delivery, FileError> sendDriveCommand(const QString& socketPath, const char* command);

}  // namespace kelvo
