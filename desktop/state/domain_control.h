// DomainControl: what the Store asks of the virtual drive (the registered "Kelvo Drive" folder
// and the drive extension behind it).
//
// The Store decides when the drive must hear of a change; how it is told is the drive domain's
// business. This base class is a drive that nobody serves: it reports itself unregistered and
// drops every signal, exactly as signals are skipped when the extension does not listen.
//
//   class Domain : public DomainControl { void signalWorkingSet() override { ... } };
//   Store store({.domain = std::make_shared<Domain>()});
#pragma once

#include <qcoro/qcorotask.h>

namespace kelvo {

class DomainControl {
 public:
  virtual ~DomainControl() = default;

  // actOnCommandLine carries out the drive options the program was started with, if any.
  virtual void actOnCommandLine() {}

  // isRegistered answers whether the drive is registered with the system.
  virtual QCoro::Task<bool> isRegistered();

  // reimportAll asks the extension to read the whole account again (after a sign-in).
  virtual void reimportAll() {}

  // signalWorkingSet asks the extension to enumerate its working set again.
  virtual void signalWorkingSet() {}
};

}  // namespace kelvo
