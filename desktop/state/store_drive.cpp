// The Store's change polling, its calls into the virtual drive, and the published folders.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "desktop/kit/drive_config.h"
#include "desktop/kit/keychain.h"
#include "desktop/state/core_bridge.h"
#include "desktop/state/store.h"

namespace kelvo {
namespace {

// bindingsOf reads a published-folders answer: an array of objects whose members are all
// strings; elements with both "folder" and "bucket" map the one to the other, a later one
// replacing an earlier. Anything else gives nothing.
std::optional<QMap<QString, QString>> bindingsOf(const std::string& json) {
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json));
  if (!document.isArray()) return std::nullopt;
  QMap<QString, QString> bindings;
  for (const QJsonValue& element : document.array()) {
    if (!element.isObject()) return std::nullopt;
    const QJsonObject object = element.toObject();
    for (const QJsonValue& member : object) {
      if (!member.isString()) return std::nullopt;
    }
    if (object.contains(u"folder") && object.contains(u"bucket")) {
      bindings.insert(object.value(u"folder").toString(), object.value(u"bucket").toString());
    }
  }
  return bindings;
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
  if (!connection_ || pollRunning_) co_return;
  const auto ticket = track();
  pollRunning_ = true;
  const QList<RemoteObject> before = objects_;
  co_await refresh();
  pollRunning_ = false;
  if (objects_ != before) signalFinder();
}

// --- the drive ---

void Store::autoEnableFinderIfRequested() { domain_->actOnCommandLine(); }

void Store::refreshFinderState() { readFinderState(); }

QCoro::Task<> Store::readFinderState() {
  const auto ticket = track();
  const QPointer<Store> self(this);
  const bool registered = co_await domain_->isRegistered();
  if (self) setFinderEnabled(registered);
}

void Store::signalFinder() {
  if (!finderEnabled_) return;
  domain_->signalWorkingSet();
}

bool Store::shareConfigForExtension() {
  const QString server = this->server();
  const std::optional<QString> token = Keychain::loadToken(server);
  if (!token || token->isEmpty()) return false;
  return DriveConfig{server, *token}.save().has_value();
}

// --- publishing ---

void Store::loadBindings() {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  fetchBindings(connection);
}

QCoro::Task<> Store::fetchBindings(KelvoConnection::Ptr connection) {
  const auto ticket = track();
  KelvoResult<std::string> answer = co_await call(connection, this, &KelvoConnection::list_bindings);
  if (!answer) co_return;
  if (std::optional<QMap<QString, QString>> bindings = bindingsOf(*answer)) setBindings(*bindings);
}

}  // namespace kelvo
