// kelvo-drive-fs: the drive ~/KelvoDrive, served over FUSE.
//
//   kelvo-drive-fs [--mountpoint DIR] [--cache-size SIZE] [--autostart [--service]]
//
// It reads the connection file the application (or `kelvo drive mount`) wrote in ~/.kelvo, mounts
// the account's home and serves it until unmounted (`kelvo drive unmount`, the application's
// removal of the drive, fusermount3 -u, or SIGTERM). With --autostart, as the login session starts
// it, it does nothing unless the drive is registered, nor while the systemd user service
// kelvo-drive-fs.service is enabled: that service starts it then (with --autostart --service).
// --generate man prints its manual page (the prose is in drive/manual.cpp).
#include <CLI/CLI.hpp>
#include <QCoreApplication>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "common/version.h"
#include "desktop/kit/drive_config.h"
#include "drive/drive_daemon.h"
#include "drive/manual.h"

namespace {

// parse_size reads a byte count with an optional K, M, G or T suffix (powers of 1024).
std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string suffix = text.substr(used);
  int shift = 0;
  if (suffix.empty()) {
    shift = 0;
  } else if (suffix.size() == 1 || (suffix.size() == 3 && (suffix.substr(1) == "iB" || suffix.substr(1) == "ib"))) {
    const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(suffix[0])));
    const std::string units = "KMGT";
    const auto at = units.find(unit);
    if (at == std::string::npos) return std::nullopt;
    shift = 10 * static_cast<int>(at + 1);
  } else {
    return std::nullopt;
  }
  if (shift > 0 && value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return value << shift;
}

// user_service_enabled: `systemctl --user enable kelvo-drive-fs` links the unit into the target
// that wants it, in the user's systemd folder.
bool user_service_enabled(const std::filesystem::path& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path config = xdg && *xdg == '/' ? std::filesystem::path(xdg) : home / ".config";
  std::error_code error;  // the link itself counts: a unit linked from elsewhere is enabled too
  return std::filesystem::exists(std::filesystem::symlink_status(
      config / "systemd" / "user" / "graphical-session.target.wants" / "kelvo-drive-fs.service", error));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication::setApplicationName(QStringLiteral("kelvo-drive-fs"));
  CLI::App app{"The Kelvo drive: the account's files at ~/KelvoDrive, fetched on demand."};
  app.set_version_flag("--version", kelvo::version_line("kelvo-drive-fs"), "print the version and exit");
  const std::filesystem::path home = kelvo::DriveConfig::realHome().toLocalFile().toStdString();
  auto options = kelvo::drive::DaemonOptions::standard(home);
  std::string mountpoint;
  std::string cache_size = "5G";
  bool autostart = false;
  double upload_delay = 0.5;
  app.add_option("--mountpoint", mountpoint, "where to mount (default ~/KelvoDrive)");
  app.add_option("--cache-size", cache_size, "the most the chunk cache keeps, e.g. 5G or 800M (default 5G)");
  app.add_option("--upload-delay", upload_delay, "seconds a closed file waits before its upload (default 0.5)")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_flag("--autostart", autostart, "start only when the drive is registered (login sessions)");
  bool service = false;
  app.add_flag("--service", service,
               "started by the user service kelvo-drive-fs.service: with --autostart, start even while it is enabled");
  kelvo::command_docs::add_generate_option(app, kelvo::drive::program_docs());
  CLI11_PARSE(app, argc, argv);

  if (!mountpoint.empty()) options.mountpoint = std::filesystem::absolute(mountpoint);
  const std::optional<std::uint64_t> size = parse_size(cache_size);
  if (!size) {
    std::cerr << "kelvo-drive-fs: not a size: " << cache_size << "\n";
    return 2;
  }
  options.cache_size = *size;
  options.upload_quiet = std::chrono::milliseconds(static_cast<long>(upload_delay * 1000));
  if (autostart && !std::filesystem::exists(home / ".kelvo" / "domain.json")) return 0;
  if (autostart && !service && user_service_enabled(home)) return 0;
  return kelvo::drive::run_drive(options);
}
