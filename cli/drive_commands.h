// The commands of the drive ~/KelvoDrive, for machines without the desktop application
// (servers, scripts, tests): mount it, unmount it, show its state, keep files offline.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cli.h"

namespace kelvo::cli {

// MountDrive hands the session to the drive (the connection file in ~/.kelvo, as the application
// writes it), starts kelvo-drive-fs unless it runs, and returns once the mount is live.
struct MountDrive {
  std::string folder;
  std::string cache_size;
  std::string upload_delay;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// UnmountDrive asks the running drive to unmount and waits until it has ended.
struct UnmountDrive {
  void execute(const Cli& cli) const;
};

// DriveStatus prints the drive's status, or with paths each one's state ("cloud", "cached",
// "pinned").
struct ShowDriveStatus {
  std::vector<std::string> paths;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// PinPaths keeps files or folders of the drive offline, or with --off lets them go.
struct PinPaths {
  std::vector<std::string> paths;
  bool off = false;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

}  // namespace kelvo::cli
