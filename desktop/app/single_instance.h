// SingleInstance: one Kelvo Drive per user. The first launch listens on a local socket; a second
// launch finds it, asks it to bring its window forward, and ends.
//
// The socket lives in a folder only the user can enter: "ch.kelvo.drive" in $XDG_RUNTIME_DIR
// (or "ch.kelvo.drive-<uid>" in the temporary folder when there is none), mode 0700. A socket
// left behind by an instance that crashed answers no one, so it is removed and the new launch
// takes its place. A lock file around the check keeps two launches at the same moment from both
// becoming the first. When the folder is not safe (another owner, other people's access that
// cannot be taken away) the launch runs on its own rather than trust it.
//
// A launch with one of the drive's command-line options ("--signal-finder", "--reset-finder",
// "--enable-finder") hands those over instead, for the running instance to act on, and asks for
// no window: such launches come from scripts and the drive extension, not from the user.
//
//   SingleInstance instance;
//   if (instance.claim(QCoreApplication::arguments()) == SingleInstance::Role::Secondary) return 0;
//   QObject::connect(&instance, &SingleInstance::raiseRequested, [&] { window->raise(); });
//   QObject::connect(&instance, &SingleInstance::optionsReceived, [&](QStringList o) { ... });
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace kelvo {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    Primary,    // this process listens: it is the running instance
    Secondary,  // another instance runs and was asked to come forward
    Alone,      // neither could be arranged (unsafe folder, no socket): run without the check
  };

  // SingleInstance uses the socket in `folder` (created with mode 0700 when missing); empty: the
  // user's standard folder (see defaultFolder).
  explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
  ~SingleInstance() override;

  // claim decides this process's role from its command line `arguments`; call it once, before
  // any window is shown.
  Role claim(const QStringList& arguments = {});
  // driveOptions are the drive's options among `arguments`, in the order given.
  static QStringList driveOptions(const QStringList& arguments);

  // defaultFolder is $XDG_RUNTIME_DIR/ch.kelvo.drive, or <temp>/ch.kelvo.drive-<uid> without it.
  static QString defaultFolder();
  // socketPath is the socket's file in the folder.
  QString socketPath() const;

 signals:
  // raiseRequested is emitted (in the Primary) each time a later launch asks for the window.
  void raiseRequested();
  // optionsReceived is emitted (in the Primary) with the drive options a later launch handed over.
  void optionsReceived(const QStringList& options);

 private:
  // prepareFolder makes the folder when missing and checks that only this user can enter it.
  bool prepareFolder() const;
  // tellRunning connects to a running instance and sends it `request`; false when no instance
  // answers.
  bool tellRunning(const QByteArray& request) const;
  // listen takes the socket's place, removing a stale one first.
  bool listen();
  void readRequests();
  // handle acts on one request line.
  void handle(const QByteArray& line);

  QString folder_;
  QLocalServer* server_ = nullptr;
};

}  // namespace kelvo
