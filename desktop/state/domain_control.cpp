/*
 * Gives the base DomainControl its do-nothing behaviour: registering and removing are refused,
 * extension messages report no listener, and the queries answer with nothing.
 */
#include "desktop/state/domain_control.h"

namespace kelvo {
namespace {

DomainOutcome unavailable() {
  const QString text = QStringLiteral("the virtual drive is not available in this program");
  // The same text goes into both the user description and the log detail, so the log line names no
  // step or system code.
  return DomainOutcome::refused({text, text});
}

}  // namespace

QCoro::Task<QStringList> DomainControl::domains() { co_return QStringList(); }

QCoro::Task<DomainOutcome> DomainControl::add() { co_return unavailable(); }

QCoro::Task<DomainOutcome> DomainControl::remove() { co_return unavailable(); }

DomainOutcome DomainControl::signalWorkingSet() { return DomainOutcome::noListener(); }

DomainOutcome DomainControl::reimportAll() { return DomainOutcome::noListener(); }

QCoro::Task<DriveBacklog> DomainControl::backlog() { co_return DriveBacklog{}; }

QString DomainControl::driveFolder() const { return QString(); }

}  // namespace kelvo
