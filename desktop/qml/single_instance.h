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
//   SingleInstance instance;
//   if (instance.claim() == SingleInstance::Role::Secondary) return 0;   // the other one was told
//   QObject::connect(&instance, &SingleInstance::raiseRequested, [&] { window->raise(); });
#pragma once

#include <QObject>
#include <QString>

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

  // claim decides this process's role; call it once, before any window is shown.
  Role claim();

  // defaultFolder is $XDG_RUNTIME_DIR/ch.kelvo.drive, or <temp>/ch.kelvo.drive-<uid> without it.
  static QString defaultFolder();
  // socketPath is the socket's file in the folder.
  QString socketPath() const;

 signals:
  // raiseRequested is emitted (in the Primary) each time a later launch asks for the window.
  void raiseRequested();

 private:
  // prepareFolder makes the folder when missing and checks that only this user can enter it.
  bool prepareFolder() const;
  // tellRunning connects to a running instance and sends it the raise request; false when no
  // instance answers.
  bool tellRunning() const;
  // listen takes the socket's place, removing a stale one first.
  bool listen();
  void readRequests();

  QString folder_;
  QLocalServer* server_ = nullptr;
};

}  // namespace kelvo
