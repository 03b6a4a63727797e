// The Store's change polling and the virtual drive: its registration, the command-line options
// that drive it, and the signals to the drive extension.
#include <QCoreApplication>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "desktop/kit/drive_config.h"
#include "desktop/kit/identifiers.h"
#include "desktop/kit/keychain.h"
#include "desktop/state/finder_log.h"
#include "desktop/state/store.h"

namespace kelvo {
namespace {

// RESET_PAUSE is the wait between the removal and the new add of "--reset-finder".
constexpr std::chrono::milliseconds RESET_PAUSE{1000};

// outcomeText is "OK" or the refusal's full text, as the finder log shows an outcome.
QString outcomeText(const DomainOutcome& outcome) {
  return outcome.isDone() ? QStringLiteral("OK") : outcome.error.detail;
}

}  // namespace

// --- polling ---

void Store::startPolling() {
  delete pollTimer_;
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(pollInterval_);
  // The timer is the Store's child and its connection is bound to the Store: a firing never
  // outlives it.
  connect(pollTimer_, &QTimer::timeout, this, [this] { pollForChanges(); });
  pollTimer_->start();
}

QCoro::Task<> Store::pollForChanges() {
  refreshDriveBacklog();
  if (!connection_ || pollRunning_) co_return;
  const auto ticket = track();
  pollRunning_ = true;
  const QList<RemoteObject> before = objects_;
  co_await refresh();
  pollRunning_ = false;
  if (objects_ != before) signalFinder();
}

// --- the drive ---

void Store::logFinder(const QString& message) const { FinderLog(finderLog_).append(message); }

QString Store::driveFolder() const { return domain_->driveFolder(); }

void Store::openDriveFolder() {
  const QString folder = domain_->driveFolder();
  if (!folder.isEmpty()) desktop_->openFolder(folder);
}

void Store::showNotice(const QString& message) { setFinderMessage(message); }

void Store::autoEnableFinderIfRequested() { actOnDriveOptions(arguments_.value_or(QCoreApplication::arguments())); }

void Store::actOnDriveOptions(const QStringList& arguments) {
  if (arguments.contains(QStringLiteral("--signal-finder"))) {
    logFinder(QStringLiteral("signalling working set"));
    const DomainOutcome signalled = domain_->signalWorkingSet();
    if (signalled.status != DomainOutcome::Status::NoListener) {
      logFinder(QStringLiteral("signal result: ") + outcomeText(signalled));
    }
  } else if (arguments.contains(QStringLiteral("--reset-finder"))) {
    resetDomain();
  } else if (arguments.contains(QStringLiteral("--enable-finder"))) {
    logFinder(QStringLiteral("requesting finder domain add"));
    addDomain();
  }
}

QCoro::Task<> Store::resetDomain() {
  const auto ticket = track();
  const QPointer<Store> self(this);
  const std::shared_ptr<DomainControl> domain = domain_;  // outlives a Store that goes meanwhile
  logFinder(QStringLiteral("removing finder domain first"));
  const DomainOutcome removed = co_await domain->remove();
  if (!self) co_return;
  logFinder(QStringLiteral("domain remove: ") + outcomeText(removed));
  // Whatever the removal gave, the add follows a second later; the task (and its count in
  // tasksInFlight) lasts until that add has completed.
  co_await QCoro::sleepFor(RESET_PAUSE);
  if (!self) co_return;
  logFinder(QStringLiteral("requesting finder domain add"));
  co_await addDomain();
}

// addDomain is every add request with its completion.
QCoro::Task<> Store::addDomain() {
  const auto ticket = track();
  const QPointer<Store> self(this);
  const std::shared_ptr<DomainControl> domain = domain_;
  const DomainOutcome added = co_await domain->add();
  if (!self) co_return;
  if (added.isDone()) {
    setFinderEnabled(true);
    setFinderMessage(QStringLiteral("Kelvo Drive è ora in Finder → Posizioni"));
    logFinder(QStringLiteral("domain add OK"));
  } else {
    setFinderMessage(QStringLiteral("registrazione Finder: ") + added.error.description);
    logFinder(QStringLiteral("domain add FAILED: ") + added.error.detail);
  }
}

void Store::refreshFinderState() { readFinderState(); }

QCoro::Task<> Store::readFinderState() {
  const auto ticket = track();
  const QPointer<Store> self(this);
  const std::shared_ptr<DomainControl> domain = domain_;
  const QStringList domains = co_await domain->domains();
  if (self) setFinderEnabled(domains.contains(QLatin1String(driveIdentifier)));
}

void Store::enableFinder() {
  setFinderMessage(QString());
  if (!shareConfigForExtension()) {
    setFinderMessage(QStringLiteral("config condivisa non scrivibile (~/.kelvo)"));
    return;
  }
  addDomain();
}

void Store::disableFinder() { removeDomain(); }

QCoro::Task<> Store::removeDomain() {
  const auto ticket = track();
  const QPointer<Store> self(this);
  const std::shared_ptr<DomainControl> domain = domain_;
  const DriveBacklog backlog = co_await domain->backlog();
  if (!self) co_return;
  if (backlog.pending > 0) {
    setFinderMessage(
        QStringLiteral("Attendo il caricamento di %1 file prima di rimuovere Kelvo Drive…").arg(backlog.pending));
  }
  const DomainOutcome removed = co_await domain->remove();
  if (!self) co_return;
  if (removed.isDone()) {
    setFinderEnabled(false);
    setFinderMessage(removed.notice);
  } else {
    setFinderMessage(removed.error.description);
  }
}

void Store::refreshDriveBacklog() { readDriveBacklog(); }

QCoro::Task<> Store::readDriveBacklog() {
  const auto ticket = track();
  const QPointer<Store> self(this);
  const std::shared_ptr<DomainControl> domain = domain_;
  const DriveBacklog backlog = co_await domain->backlog();
  if (!self || backlog == driveBacklog_) co_return;
  driveBacklog_ = backlog;
  emit driveBacklogChanged();
}

void Store::signalFinder() {
  if (!finderEnabled_) return;
  (void)domain_->signalWorkingSet();
}

bool Store::shareConfigForExtension() {
  const QString server = this->server();
  const std::optional<QString> token = Keychain::loadToken(server);
  if (!token || token->isEmpty()) return false;
  return DriveConfig{server, *token}.save().has_value();
}

}  // namespace kelvo
