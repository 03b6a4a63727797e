// The Store's account operations (password, recovery photo) and the administration of users.
#include "core/connection/drop_reply.h"
#include "desktop/state/core_bridge.h"
#include "desktop/state/error_text.h"
#include "desktop/state/photo_hashing.h"
#include "desktop/state/store.h"

namespace kelvo {
// Always stores the text and emits, even when it is unchanged; fetchUsers passes an empty QString
// after a successful listing to clear an earlier error.
void Store::setAdminError(const QString& message) {
  adminError_ = message;
  emit adminErrorChanged();
}

// Replaces the whole list and always emits usersChanged, so views rebuild even when the new list
// equals the old one.
void Store::setUsers(const QList<ManagedUser>& users) {
  users_ = users;
  emit usersChanged();
}

// --- the account ---

QCoro::Task<bool> Store::changePassword(QString password) {
  // The connection is read once into a local, so every later step of this call uses that one
  // connection whatever connection_ becomes while the coroutine is suspended.
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) co_return false;
  // The ticket from track() lives until the coroutine returns, so this task counts as in flight
  // for its whole length, including the wait on the server.
  const auto ticket = track();
  // A failure is shown through the general error message, not adminError, because this is the
  // signed-in user's own account.
  KelvoResult<void> changed = co_await call(connection, this, &KelvoConnection::set_password, password.toStdString());
  if (!changed) {
    setErrorMessage(describe(changed.error()));
    co_return false;
  }
  setFinderMessage(QStringLiteral("Password aggiornata."));
  co_return true;
}

void Store::setRecoveryPhoto(const QUrl& photoURL) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  // The registerPhoto task is started and not awaited; its outcome reaches the user only through
  // the error or finder message it sets later.
  registerPhoto(connection, photoURL.toLocalFile());
}

QCoro::Task<> Store::registerPhoto(KelvoConnection::Ptr connection, QString photoPath) {
  const auto ticket = track();
  // Only the hex digest from hashPhoto is sent to the server, never the image; the success notice
  // asks the user to keep the original because its exact bytes decide that digest.
  const std::optional<QString> hex = co_await hashPhoto(photoPath, this);
  if (!hex) {
    setErrorMessage(QStringLiteral("Immagine non leggibile."));
    co_return;
  }
  KelvoResult<void> registered =
      co_await call(connection, this, &KelvoConnection::set_recovery_photo, hex->toStdString());
  if (!registered) {
    setErrorMessage(describe(registered.error()));
    co_return;
  }
  setFinderMessage(QStringLiteral("Foto di recupero registrata. Conserva l'originale: contano i byte esatti."));
}

// --- users ---

void Store::loadUsers() {
  const KelvoConnection::Ptr connection = connection_;
  // Non-admin connections return without a request, so users_ and adminError keep whatever they
  // held.
  if (!connection || !connection->is_admin()) return;
  fetchUsers(connection);
}

QCoro::Task<> Store::fetchUsers(KelvoConnection::Ptr connection) {
  const auto ticket = track();
  KelvoResult<std::string> listing = co_await call(connection, this, &KelvoConnection::admin_list_users);
  if (!listing) {
    setAdminError(describe(listing.error()));
    co_return;
  }
  // A reply that does not parse becomes an empty list rather than an error, and adminError is
  // cleared in both cases.
  setUsers(ManagedUser::listFromJson(QByteArray::fromStdString(*listing)).value_or(QList<ManagedUser>()));
  setAdminError(QString());
}

QCoro::Task<bool> Store::setCredentials(QString name, QString email, QString password) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) co_return false;
  const auto ticket = track();
  KelvoResult<std::string> changed = co_await call(connection, this, &KelvoConnection::admin_set_credentials,
                                                   name.toStdString(), email.toStdString(), password.toStdString());
  if (!changed) {
    setAdminError(describe(changed.error()));
    co_return false;
  }
  // loadUsers starts the reload without awaiting it, so true is returned before the list is
  // refreshed; loadUsers also rechecks connection_ and is_admin.
  loadUsers();
  co_return true;
}

void Store::setAdmin(const QString& name, bool admin) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  // The reply of admin_set_admin goes through drop_reply so that changeUser receives an awaitable
  // of KelvoResult<void>, the same form deleteUser passes.
  auto granting = connection->admin_set_admin(name.toStdString(), admin);
  changeUser(connection, drop_reply(std::move(granting)));
}

void Store::deleteUser(const QString& name) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  // The asio awaitable is only created here; the delete runs when changeUser hands it to onCore.
  changeUser(connection, connection->admin_delete_user(name.toStdString()));
}

// changeUser runs one administration change, then reloads the users; a failure goes to
// adminError instead.
QCoro::Task<> Store::changeUser(KelvoConnection::Ptr connection, asio::awaitable<KelvoResult<void>> change) {
  const auto ticket = track();
  // holding bundles the connection with the change before onCore runs it, so the connection stays
  // held for as long as the change runs.
  auto work = holding(std::move(connection), std::move(change));
  KelvoResult<void> done = co_await onCore(std::move(work), this);
  if (!done) {
    setAdminError(describe(done.error()));
    co_return;
  }
  loadUsers();
}

QCoro::Task<bool> Store::createUser(QString name, QString email, QString password, bool admin) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) co_return false;
  const auto ticket = track();
  KelvoResult<std::string> created =
      co_await call(connection, this, &KelvoConnection::admin_create_user, name.toStdString(), email.toStdString(),
                    password.toStdString(), admin);
  // Administration failures go to adminError, which the users view shows, rather than to the
  // general error message.
  if (!created) {
    setAdminError(describe(created.error()));
    co_return false;
  }
  loadUsers();
  co_return true;
}

// --- the views' forms ---

void Store::submitPasswordChange(const QString& password) {
  // The lambda takes its arguments by value so they survive suspension; the QPointer lets the
  // finishing signal be skipped if the Store is destroyed while the change is pending.
  [](Store* store, QString password) -> QCoro::Task<> {
    const QPointer<Store> self(store);
    const bool accepted = co_await store->changePassword(std::move(password));
    if (self) emit self->passwordChangeFinished(accepted);
  }(this, password);
}

void Store::submitCredentials(const QString& name, const QString& email, const QString& password) {
  // Same pattern as submitPasswordChange: credentialsFinished carries whether setCredentials
  // succeeded.
  [](Store* store, QString name, QString email, QString password) -> QCoro::Task<> {
    const QPointer<Store> self(store);
    const bool accepted = co_await store->setCredentials(std::move(name), std::move(email), std::move(password));
    if (self) emit self->credentialsFinished(accepted);
  }(this, name, email, password);
}

void Store::submitNewUser(const QString& name, const QString& email, const QString& password, bool admin) {
  // newUserFinished reports whether the user was created; a failure's text is already in
  // adminError.
  [](Store* store, QString name, QString email, QString password, bool admin) -> QCoro::Task<> {
    const QPointer<Store> self(store);
    const bool created = co_await store->createUser(std::move(name), std::move(email), std::move(password), admin);
    if (self) emit self->newUserFinished(created);
  }(this, name, email, password, admin);
}

}  // namespace kelvo
