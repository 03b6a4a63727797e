// The Store's fields, its start-up and the session: sign-in, recovery, activation, sign-out.
#include "desktop/state/store.h"

#include <QTimer>

#include "desktop/kit/keychain.h"
#include "desktop/kit/server_setting.h"
#include "desktop/state/core_bridge.h"
#include "desktop/state/error_text.h"
#include "desktop/state/photo_hashing.h"

namespace kelvo {
namespace {

// Text from the core arrives as UTF-8; fromStdString decodes it as UTF-8 into a QString.
QString textOf(const std::string& utf8) { return QString::fromStdString(utf8); }
// An absent value gives a null QString, the Store's form for an absent optional text.
QString textOf(const std::optional<std::string>& utf8) { return utf8 ? QString::fromStdString(*utf8) : QString(); }

}  // namespace

// Every task the Store starts runs on its own: its QCoro::Task handle is dropped at once, and the
// task's Ticket keeps count until it ends.

Store::Ticket::Ticket(Store* store) : store_(store) { ++store->tasksInFlight_; }

// store_ is a QPointer, so a task that outlives the Store ends without touching the destroyed
// counter.
Store::Ticket::~Ticket() {
  if (store_) --store_->tasksInFlight_;
}

// Ticket cannot be copied, yet it is returned by value: the returned object is built directly in
// the caller, so the count goes up once per call.
Store::Ticket Store::track() { return Ticket(this); }

// A setup without desktop or domain services gets default instances, so desktop_ and domain_ are
// never null afterwards.
Store::Store(StoreSetup setup, QObject* parent)
    : QObject(parent),
      desktop_(setup.desktop ? std::move(setup.desktop) : std::make_shared<DesktopServices>()),
      domain_(setup.domain ? std::move(setup.domain) : std::make_shared<DomainControl>()),
      connectOptions_(std::move(setup.connectOptions)),
      pollInterval_(setup.pollInterval),
      arguments_(std::move(setup.arguments)),
      finderLog_(std::move(setup.finderLog)) {
  // The drive's command-line options are acted on before the registration is read, and both happen
  // before any sign-in.
  autoEnableFinderIfRequested();
  refreshFinderState();
  const std::optional<QString> token = Keychain::loadToken(server());
  // Only a missing token keeps the sign-in screen; a stored token that is empty still goes on to
  // reconnect.
  if (!token) return;  // the sign-in screen
  setBusy(true);
  // The task handle is dropped; reconnect clears busy itself when it ends.
  reconnect(*token);
}

Store::~Store() = default;

// --- fields ---

QString Store::server() const { return editedServer(); }

// No member holds the server: server() reads the persisted setting back on every use.
void Store::setServer(const QString& server) {
  persistServer(server);
  emit serverChanged();
}

void Store::setEmail(const QString& email) {
  email_ = email;
  emit emailChanged();
}

void Store::setPassword(const QString& password) {
  password_ = password;
  emit passwordChanged();
}

void Store::setConnection(KelvoConnection::Ptr connection) {
  connection_ = std::move(connection);
  emit connectionChanged();
}

void Store::setIdentity(const QString& identity) {
  identity_ = identity;
  emit identityChanged();
}

// treeChanged follows because the folders, files and recent files are recomputed from objects_.
void Store::setObjects(const QList<RemoteObject>& objects) {
  objects_ = objects;
  emit objectsChanged();
  emit treeChanged();
}

void Store::setTransfers(const QList<Transfer>& transfers) {
  transfers_ = transfers;
  emit transfersChanged();
}

void Store::setErrorMessage(const QString& message) {
  errorMessage_ = message;
  emit errorMessageChanged();
}

void Store::setBusy(bool busy) {
  busy_ = busy;
  emit busyChanged();
}

void Store::setHome(const QString& home) {
  home_ = home;
  emit homeChanged();
  emit treeChanged();
}

void Store::setCurrentPrefix(const QString& prefix) {
  currentPrefix_ = prefix;
  emit currentPrefixChanged();
  emit treeChanged();
}

void Store::setExplicitFolders(const FolderMarkers& markers) {
  explicitFolders_ = markers;
  emit explicitFoldersChanged();
  emit treeChanged();
}

void Store::setBindings(const QMap<QString, QString>& bindings) {
  bindings_ = bindings;
  emit bindingsChanged();
}

void Store::setCreatedLink(const std::optional<CreatedLink>& link) {
  createdLink_ = link;
  emit createdLinkChanged();
}

QVariant Store::createdLinkValue() const { return createdLink_ ? QVariant::fromValue(*createdLink_) : QVariant(); }

void Store::setCreatedLinkValue(const QVariant& value) {
  setCreatedLink(value.canConvert<CreatedLink>() ? std::optional(value.value<CreatedLink>()) : std::nullopt);
}

void Store::setFinderEnabled(bool enabled) {
  finderEnabled_ = enabled;
  emit finderEnabledChanged();
}

void Store::setFinderMessage(const QString& message) {
  finderMessage_ = message;
  emit finderMessageChanged();
}

// --- session ---

namespace {

// hasServer: a sign-in has a server to go to; otherwise the sign-in screen says so (an empty
// address would otherwise fail as "invalid", which reads as wrong credentials).
bool hasServer(Store& store, const QString& server) {
  if (!server.trimmed().isEmpty()) return true;
  store.setErrorMessage(QStringLiteral("Indica il server a cui accedere (host:porta)."));
  return false;
}

}  // namespace

// Example: "HTTP 401" or "Invalid token" gives the credentials text; "timeout" comes back
// unchanged.
QString Store::friendly(const QString& description) {
  if (description.contains(QStringLiteral("401")) || description.toLower().contains(QStringLiteral("invalid"))) {
    return QStringLiteral("Email o password non corretti.");
  }
  return description;
}

// server is read once, so a refused token is erased under the same server it was tried against.
QCoro::Task<> Store::reconnect(QString token) {
  const auto ticket = track();
  const QString server = this->server();
  auto opening = KelvoConnection::connect(server.toStdString(), token.toStdString(), connectOptions_);
  KelvoResult<KelvoConnection::Ptr> opened = co_await onCore(std::move(opening), this);
  if (opened) {
    co_await activate(*opened);
  } else {
    // No errorMessage is set here, so the sign-in screen appears without a notice.
    Keychain::saveToken(QString(), server);  // a token the server refuses is useless next time too
  }
  // busy stays set until activate, including its first refresh, has finished.
  setBusy(false);
}

void Store::login() {
  const QString server = this->server();
  // hasServer writes its own errorMessage, so the return leaves busy unset.
  if (!hasServer(*this, server)) return;
  setBusy(true);
  setErrorMessage(QString());
  auto opening =
      KelvoConnection::login(server.toStdString(), email_.toStdString(), password_.toStdString(), connectOptions_);
  // signIn clears busy itself on success and on failure.
  signIn(server, std::move(opening), false);
}

void Store::recoverWithPhoto(const QUrl& photoURL) {
  if (!hasServer(*this, server())) return;
  setBusy(true);
  setErrorMessage(QString());
  // The task is not awaited; busy is cleared by recover on an unreadable image, otherwise by
  // signIn.
  recover(photoURL.toLocalFile());
}

QCoro::Task<> Store::recover(QString photoPath) {
  const auto ticket = track();
  const std::optional<QString> hex = co_await hashPhoto(photoPath, this);
  if (!hex) {
    setErrorMessage(QStringLiteral("Immagine non leggibile."));
    setBusy(false);
    co_return;
  }
  // server is read after hashing, so a setting changed during the hash is the one used.
  const QString server = this->server();
  auto opening =
      KelvoConnection::recover(server.toStdString(), email_.toStdString(), hex->toStdString(), connectOptions_);
  co_await signIn(server, std::move(opening), true);
}

QCoro::Task<> Store::signIn(QString server, asio::awaitable<KelvoResult<KelvoConnection::Ptr>> opening,
                            bool withPhoto) {
  const auto ticket = track();
  KelvoResult<KelvoConnection::Ptr> opened = co_await onCore(std::move(opening), this);
  if (!opened) {
    setErrorMessage(friendly(describe(opened.error())));
    setBusy(false);
    co_return;
  }
  // The token goes under the server the connection was made to, even if the setting changed since.
  if (std::optional<std::string> token = (*opened)->granted_token()) Keychain::saveToken(textOf(*token), server);
  co_await activate(*opened);
  // A photo sign-in leaves the password field untouched and only adds the notice.
  if (withPhoto) {
    setFinderMessage(
        QStringLiteral("Sei dentro con la foto di recupero — imposta una nuova password da ⋯ → Cambia password."));
  } else {
    setPassword(QString());
  }
  setBusy(false);
}

QCoro::Task<> Store::activate(KelvoConnection::Ptr connection) {
  // The new RefreshRounds comes first, so no refresh of the previous session merges with this one.
  refreshRounds_ = std::make_shared<RefreshRounds>();
  setConnection(connection);
  setIdentity(textOf(connection->identity()));
  setHome(textOf(connection->home_bucket().value_or(std::string())));
  // Each activation starts at the account's root folder.
  setCurrentPrefix(homePrefix());
  shareConfigForExtension();
  refreshFinderState();
  (void)domain_->reimportAll();
  startPolling();
  // loadBindings starts only after the first listing has arrived.
  co_await refresh();
  loadBindings();
}

void Store::disconnect() {
  // Deleting the timer stops polling; the null pointer then tells pollTimer() that none runs.
  delete pollTimer_;
  pollTimer_ = nullptr;
  // The token is erased under the server setting as it stands now.
  Keychain::saveToken(QString(), server());
  // Replacing the rounds leaves a refresh still running for the old session to finish on its own,
  // unmerged with later ones.
  refreshRounds_ = std::make_shared<RefreshRounds>();
  setConnection(nullptr);
  setIdentity(QString());
  setObjects({});
  setTransfers({});
  // What the account kept is its own: the next session reads it afresh.
  trashRead_ = false;
  setTrash({});
  setVersions(QString(), {});
  setLinks({});
}

}  // namespace kelvo
