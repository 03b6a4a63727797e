// DriveDomain: the drive "Kelvo Drive" as the Linux desktop shows it.
//
// Linux has no registry of cloud drives, so the registration is ours. Adding the drive creates
// the folder ~/KelvoDrive, puts it in the file managers' sidebars under the name "Kelvo Drive"
// (GTK's bookmarks file, read by Files, Nemo, Thunar and the GTK file chooser; KDE's places file,
// read by Dolphin and the KDE file dialogs) and records what it did in ~/.kelvo/domain.json.
// Removing undoes exactly what the record says was done; listing the domains reads the record
// back. The sidebars are edited in place: the user's other entries and their order stay as they
// were, and an entry the user had made for the folder already is neither added twice nor
// removed.
//
// The drive extension, while it runs, listens on ~/.kelvo/drive.sock (drive_socket.h); the
// working-set signal and the re-import are one-line commands there, skipped when nobody listens.
//
//   auto drive = std::make_shared<DriveDomain>();
//   Store store({.domain = drive});
//   store.enableFinder();            // ~/KelvoDrive in the sidebars, finderEnabled once done
//
// Registering and removing touch files, so they run off the main thread and complete on it; one
// lock keeps two requests of this process from editing the same files at once.
#pragma once

#include <QString>

#include <chrono>

#include "desktop/state/domain_control.h"

namespace kelvo {

// DrivePlaces says where the registration lives.
struct DrivePlaces {
  // home holds the drive folder and ".kelvo": the real home directory, shared with the extension.
  QString home;
  // gtkBookmarks is GTK's bookmarks file, "gtk-3.0/bookmarks" in the user's configuration folder.
  QString gtkBookmarks;
  // kdePlaces is KDE's places file, "user-places.xbel" in the user's data folder. It is only
  // edited when it exists: KDE fills a missing one with its default places on first use.
  QString kdePlaces;
  // program is the drive program (kelvo-drive-fs) that an add starts and a removal stops; empty
  // for none: the registration alone.
  QString program;

  // standard is the real home directory (DriveConfig::realHome) and the XDG configuration and
  // data folders ($XDG_CONFIG_HOME or ~/.config, $XDG_DATA_HOME or ~/.local/share), with the
  // drive program found as drive_process.h says.
  static DrivePlaces standard();

  // driveFolder is home + "/KelvoDrive".
  QString driveFolder() const;
  // registration is home + "/.kelvo/domain.json".
  QString registration() const;
  // controlSocket is home + "/.kelvo/drive.sock".
  QString controlSocket() const;
  // driveLog is home + "/.kelvo/drive.log", where the drive program writes what it reports.
  QString driveLog() const;
};

class DriveDomain : public DomainControl {
 public:
  // DRIVE_NAME is the name the sidebars show.
  static constexpr char DRIVE_NAME[] = "Kelvo Drive";
  // UPLOAD_WAIT bounds how long a removal waits for uploads still to do.
  static constexpr std::chrono::seconds UPLOAD_WAIT{60};

  explicit DriveDomain(DrivePlaces places = DrivePlaces::standard());

  // domains is {driveIdentifier} while a valid registration is recorded, else empty.
  QCoro::Task<QStringList> domains() override;

  // add creates the drive folder (mode 0700) and ".kelvo" when missing, adds the sidebar entries
  // that are not there yet, and records the registration; then it starts the drive program
  // (unless it runs) and waits until its mount is live. It fails when the folder cannot be
  // made (or a file stands in its place), a sidebar file or the record cannot be written, or the
  // drive does not mount; what this request had done is then undone. A KDE places file that does
  // not exist or does not parse is left alone. Adding again is fine and changes nothing already
  // there.
  QCoro::Task<DomainOutcome> add() override;

  // remove first waits (up to UPLOAD_WAIT) for the drive's uploads still to do, then asks it to
  // unmount and waits until it has ended; uploads still waiting stay in the outbox for its next
  // start, and the outcome's notice says how many. Then it takes out the
  // sidebar entries the registration added, removes the drive folder if the registration created
  // it and it is empty (a folder holding files stays), and deletes the record. Fails when the
  // drive refuses to stop (the registration then stays as it was), nothing is registered or a
  // sidebar file cannot be rewritten (the record then stays, so removing again finishes the
  // job).
  QCoro::Task<DomainOutcome> remove() override;

  // backlog asks the running drive for its uploads still to do.
  QCoro::Task<DriveBacklog> backlog() override;

  // signalWorkingSet and reimportAll send their command on the control socket.
  DomainOutcome signalWorkingSet() override;
  DomainOutcome reimportAll() override;

  QString driveFolder() const override { return places_.driveFolder(); }
  const DrivePlaces& places() const { return places_; }

 private:
  DrivePlaces places_;
};

}  // namespace kelvo
