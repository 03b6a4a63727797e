/*
 * Builds the record that kelvo-drive-fs turns into its manual page and completions through
 * --generate. The record holds the page's summary, description paragraphs, files, environment,
 * exit statuses, examples and related pages, plus the options whose values are local folders. main
 * calls it on every start to hand to add_generate_option, and it only assembles strings.
 */
#include "drive/manual.h"

namespace kelvo::drive {

command_docs::ProgramDocs program_docs() {
  command_docs::Manual manual;
  manual.program = "kelvo-drive-fs";
  manual.summary = "the Kelvo drive's files at ~/KelvoDrive, fetched on demand";
  // Each string is one paragraph of the description. Their claims follow main: --autostart ends at
  // once without ~/.kelvo/domain.json, and also while the user unit is enabled and --service is
  // absent. The upload delay is main's --upload-delay, 0.5 seconds by default. A change of that
  // behaviour needs a change of these paragraphs.
  manual.description = {
      "kelvo-drive-fs shows the files of the signed-in Kelvo drive account in the folder ~/KelvoDrive, a FUSE "
      "file system. A file's content is fetched when it is read (only the chunks a read touches, a few ahead "
      "while a reader goes forward), verified, and kept in a bounded cache; files kept offline (pinned) are "
      "fetched at once and never evicted.",
      "It is seldom started by hand. The desktop application kelvo-drive starts it when \"Kelvo Drive\" is "
      "added and stops it when it is removed; at login the autostart entry starts it with --autostart, which "
      "ends at once unless the drive is registered. Who prefers systemd enables the user unit instead "
      "(systemctl --user enable --now kelvo-drive-fs), which runs it with --autostart --service; while that unit "
      "is enabled, the autostart entry's start ends at once. kelvo drive mount starts it on machines without the "
      "application. It reads the session from "
      "~/.kelvo/connection.json, which the application and kelvo drive mount write, and serves until it is "
      "unmounted: kelvo drive unmount, the application's removal of the drive, fusermount3 -u, or SIGTERM.",
      "Files written into the drive are kept in an outbox as soon as close() returns, and uploaded once they "
      "have stayed closed for the upload delay, only the chunks the server lacks; across crashes, reboots and "
      "outages they are uploaded at the next chance. An edit of a file another device changed meanwhile is kept "
      "beside it as \"name (conflitto AAAA-MM-GG hh.mm).ext\". mkdir, rmdir, rm and mv act on the server at "
      "once (offline they fail with EIO); links and device files are refused (EPERM).",
      "Offline, the drive shows the last listing it saw and reads what it has cached; a read that needs the "
      "server fails with EIO rather than wait. It signs in again by itself, and picks up a new session written "
      "to ~/.kelvo/connection.json.",
      "getfattr -d on a file shows user.kelvo.state (cloud, cached, pinned, pending, uploading or synced) and "
      "user.kelvo.pin; setfattr -n user.kelvo.pin -v 1 FILE pins it, as kelvo drive pin does.",
  };
  // Each pair is a path and what the drive keeps there; the domain.json entry is the file whose
  // existence main checks before an --autostart start goes on.
  manual.files = {
      {"~/KelvoDrive", "the drive (--mountpoint names another folder)"},
      {"~/.kelvo/connection.json", "the server and the session the drive signs in with"},
      {"~/.kelvo/domain.json", "present while the drive is registered; --autostart starts only then"},
      {"~/.kelvo/drive.log",
       "the drive's log: its standard error, when the application or kelvo drive mount "
       "starts it"},
      {"~/.cache/kelvo/chunks", "the verified chunk cache (--cache-size)"},
      {"~/.local/share/kelvo/outbox", "the written files not yet uploaded, with their SQLite journal"},
      {"/etc/xdg/autostart/ch.kelvo.drive-fs.desktop", "the autostart entry of login sessions"},
  };
  manual.environment = {
      {"KELVO_HOME", "another home folder for all of the above (tests, scripts)"},
      {"KELVO_EXTRA_CA_CERTS", "a PEM file of certificate authorities to trust besides the system's"},
  };
  // Status 2 is main's return when parse_size rejects --cache-size, and 0 is also main's early
  // return for --autostart. Codes of 100 and above are those the CLI11 parser gives for a wrong
  // command line, since main returns through CLI11_PARSE.
  manual.exit_status = {
      {"0", "the drive was unmounted cleanly, or --autostart found it not registered"},
      {"1", "the drive could not start; the reason is printed on standard error"},
      {"2", "--cache-size is not a size"},
      {"100 and above", "the command line is wrong; the reason is printed on standard error"},
  };
  // Each example is a caption and the shell lines it shows, with the lines split by newline
  // characters.
  manual.examples = {
      {"Keep a folder offline, then see a file's state:",
       "kelvo drive pin ~/KelvoDrive/Photos\ngetfattr -n user.kelvo.state ~/KelvoDrive/Photos/a.jpg"},
      {"Serve the drive with a cache of 20 GiB, with the session kelvo drive mount or the application wrote:",
       "kelvo-drive-fs --cache-size 20G"},
  };
  // Related pages in name(section) form, listed as the page's references.
  manual.see_also = {"kelvo(1)", "kelvo-drive(1)", "fusermount3(1)", "getfattr(1)", "setfattr(1)"};

  // The second part marks --mountpoint alone as taking a folder, so the generated completions
  // offer local folders for it and for no other option.
  return {manual, {{"--mountpoint", command_docs::ValueKind::folder}}};
}

}  // namespace kelvo::drive
