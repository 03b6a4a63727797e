// DomainControl: what the Store asks of the virtual drive (the registered "Kelvo Drive" folder
// and the drive extension behind it).
//
// The Store decides when the drive is registered or removed and when the extension must hear of
// a change; how that is done is the drive domain's business (DriveDomain does it for the
// desktop). Registration requests complete later, on the main thread; messages to the extension
// are sent at once and skipped when no extension listens.
//
//   class Drive : public DomainControl {
//     QCoro::Task<DomainOutcome> add() override { ...; co_return DomainOutcome::done(); }
//   };
//   Store store({.domain = std::make_shared<Drive>()});
//
// This base class is a drive that nobody serves: nothing is registered, registering and removing
// are refused, and every message finds no listener.
#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace kelvo {

// DomainError is a refused request, in the two forms it is reported in.
struct DomainError {
  // description is the text shown to the user.
  QString description;
  // detail is the full text for the log: the failing step, its system error code and text.
  QString detail;
};

// DomainOutcome is how one request to the drive went.
struct DomainOutcome {
  enum class Status {
    Done,        // carried out
    Refused,     // failed: see error
    NoListener,  // a message for the extension, not sent because no extension listens
  };
  Status status = Status::Done;
  DomainError error;
  // notice is what the user should know of a request that was carried out, or empty.
  QString notice;

  static DomainOutcome done() { return {}; }
  static DomainOutcome refused(DomainError error) { return {Status::Refused, std::move(error), {}}; }
  static DomainOutcome noListener() { return {Status::NoListener, {}, {}}; }
  bool isDone() const { return status == Status::Done; }
};

// DriveBacklog is what the drive still has to upload: how many files, and why the last upload
// failed ("" when it did not).
struct DriveBacklog {
  int pending = 0;
  QString lastFailure;
  friend bool operator==(const DriveBacklog&, const DriveBacklog&) = default;
};

class DomainControl {
 public:
  virtual ~DomainControl() = default;

  // domains lists the identifiers of this application's registered drives; a failure reads as
  // none.
  virtual QCoro::Task<QStringList> domains();

  // add registers the drive "Kelvo Drive" (again: adding a registered drive is not an error).
  virtual QCoro::Task<DomainOutcome> add();

  // remove withdraws the registration.
  virtual QCoro::Task<DomainOutcome> remove();

  // signalWorkingSet asks the extension to enumerate its working set again.
  virtual DomainOutcome signalWorkingSet();

  // reimportAll asks the extension to read the whole account again (after a sign-in).
  virtual DomainOutcome reimportAll();

  // backlog asks the running extension what it still has to upload; none when none runs.
  virtual QCoro::Task<DriveBacklog> backlog();

  // driveFolder is the local folder the drive shows up as, or empty when there is none.
  virtual QString driveFolder() const;
};

}  // namespace kelvo
