// DriveDaemon: one run of kelvo-drive-fs, from mount to unmount.
//
// It serves the control socket, clears a mount left by a drive that died, shows the last listing
// it saw at once (so the drive opens offline), mounts, and then keeps three things going besides
// the file system: the connection (drive_remote.h), the refresh of the listing (every poll
// interval, at once on "signal-working-set", "reimport-all" or a new sign-in) and the pin worker,
// which brings every chunk of the pinned files into the cache.
//
//   DaemonOptions options = DaemonOptions::standard();
//   return DriveDaemon(options).run();      // the exit status
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/connection/kelvo_connection.h"

namespace kelvo::drive {

struct DaemonOptions {
  // home is the real home directory: ".kelvo" (connection file, socket, log) lives there.
  std::filesystem::path home;
  std::filesystem::path mountpoint;  // home/KelvoDrive
  std::filesystem::path cache_dir;   // home/.cache/kelvo: chunks, manifests, the last listing
  std::filesystem::path data_dir;    // home/.local/share/kelvo: the pins and the outbox
  std::uint64_t cache_size = 5ull << 30;
  std::chrono::milliseconds poll_interval{20'000};
  // upload_quiet is how long a closed file waits before its upload (an editor's save is over).
  std::chrono::milliseconds upload_quiet{500};
  ConnectOptions connect;

  // standard is the layout under `home`.
  static DaemonOptions standard(const std::filesystem::path& home);
};

// run_drive mounts and serves until the drive is unmounted or told to stop; returns the exit
// status (0 after a clean unmount, 1 when it could not start).
int run_drive(const DaemonOptions& options);

}  // namespace kelvo::drive
