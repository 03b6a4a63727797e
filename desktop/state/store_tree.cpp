// The Store's remote tree: refresh, the derived folder views and the folder and file mutations.
#include "desktop/kit/keychain.h"
#include "desktop/state/core_bridge.h"
#include "desktop/state/error_text.h"
#include "desktop/state/remote_calls.h"
#include "desktop/state/store.h"

namespace kelvo {

QStringList Store::breadcrumb() const { return RemoteTree::breadcrumb(currentPrefix_, homePrefix()); }

QStringList Store::currentFolders() const { return RemoteTree::foldersIn(currentPrefix_, objects_, explicitFolders_); }

QList<RemoteObject> Store::currentFiles() const { return RemoteTree::filesIn(currentPrefix_, objects_); }

FolderInfo Store::folderInfo(const QString& named) const {
  return RemoteTree::folderInfo(currentPrefix_, named, objects_, explicitFolders_);
}

void Store::navigate(int toDepth) {
  setCurrentPrefix(RemoteTree::prefixAtDepth(currentPrefix_, homePrefix(), toDepth));
}

QCoro::Task<> Store::refresh() {
  if (!connection_) co_return;
  const auto ticket = track();
  const std::shared_ptr<RefreshRounds> rounds = refreshRounds_;
  const RefreshRounds::Turn turn = rounds->ask();
  if (turn.startsRunner) runRefreshRounds(rounds);
  co_await rounds->finished(turn.round);
}

QCoro::Task<> Store::runRefreshRounds(std::shared_ptr<RefreshRounds> rounds) {
  const auto ticket = track();
  const QPointer<Store> alive(this);
  while (rounds->begin()) {
    // Rounds of a session that has ended are not run: their requesters are let go at once.
    if (rounds == refreshRounds_) co_await refreshOnce();
    rounds->end();  // resumes the requesters, whose code may end the Store
    if (!alive) co_return;
  }
}

QCoro::Task<> Store::refreshOnce() {
  if (!connection_) co_return;
  if (connection_->is_closed()) co_await reopenClosed(connection_);
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) co_return;

  auto listing = RemoteCalls::listing(connection);
  // The listing is read after every request this round covers was made.
  auto listed = co_await onCore(std::move(listing), this);
  // A listing made on a connection that is no longer installed (signed out, or signed in again
  // meanwhile) is another session's: it must not replace this one's.
  if (connection_ != connection) co_return;
  if (!listed) {
    setErrorMessage(describe(listed.error()));
    co_return;
  }
  QList<RemoteObject> objects;
  QList<std::pair<QString, qint64>> listedMarkers;
  for (const auto& [utf8Key, stat] : *listed) {
    const QString key = QString::fromStdString(utf8Key);
    if (key.endsWith(u'/')) {
      listedMarkers.append({key.chopped(1), stat.mtime});
    } else {
      objects.append(RemoteObject{key, stat.size, stat.mtime});
    }
  }
  const FolderMarkers markers = RemoteTree::markersOf(listedMarkers);
  const bool changed = objects != objects_ || markers != explicitFolders_;
  setObjects(objects);
  setExplicitFolders(markers);
  setErrorMessage(QString());
  if (!changed) co_return;
  (void)domain_->signalWorkingSet();
  if (trashRead_) loadTrash();
}

// reopenClosed replaces the closed connection `closed` with a new one made from the stored token.
// Failures are dropped: the listing that follows fails and reports.
QCoro::Task<> Store::reopenClosed(KelvoConnection::Ptr closed) {
  const QString server = this->server();
  const std::optional<QString> token = Keychain::loadToken(server);
  if (!token || token->isEmpty()) co_return;
  auto opening = KelvoConnection::connect(server.toStdString(), token->toStdString(), connectOptions_);
  KelvoResult<KelvoConnection::Ptr> reopened = co_await onCore(std::move(opening), this);
  // Only the session that was lost is resumed: after a sign-out, or once another refresh has
  // already resumed it, the new connection is dropped.
  if (!reopened || connection_ != closed) co_return;
  setConnection(*reopened);
  shareConfigForExtension();
}

// mutate runs the remote calls of one mutation, then refreshes and signals the drive; the first
// failure goes to errorMessage instead.
QCoro::Task<> Store::mutate(KelvoConnection::Ptr connection, asio::awaitable<KelvoResult<void>> calls) {
  const auto ticket = track();
  auto work = holding(std::move(connection), std::move(calls));
  KelvoResult<void> done = co_await onCore(std::move(work), this);
  if (!done) {
    setErrorMessage(describe(done.error()));
    co_return;
  }
  co_await refresh();
  signalFinder();
}

void Store::createFolder(const QString& named) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  const QString name = RemoteTree::trimmedName(named);
  if (!RemoteTree::isUsableName(name)) return;
  const QString path = (currentPrefix_.isEmpty() ? homePrefix() : currentPrefix_) + name;
  auto calls = connection->create_folder(path.toStdString());
  mutate(connection, std::move(calls));
}

void Store::renameFolder(const QString& named, const QString& to) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  const QString name = RemoteTree::trimmedName(to);
  if (!RemoteTree::isUsableName(name) || RemoteTree::sameName(name, named)) return;
  auto calls = RemoteCalls::renameTree(connection, (currentPrefix_ + named).toStdString(), currentPrefix_.toStdString(),
                                       name.toStdString());
  mutate(connection, std::move(calls));
}

void Store::deleteFolder(const QString& named) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  auto calls = RemoteCalls::deleteTree(connection, (currentPrefix_ + named + u'/').toStdString());
  mutate(connection, std::move(calls));
}

void Store::renameFile(const RemoteObject& object, const QString& to) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  const QString name = RemoteTree::trimmedName(to);
  if (!RemoteTree::isUsableName(name)) return;
  auto calls = connection->rename(object.key.toStdString(), RemoteTree::renamedKey(object.key, name).toStdString());
  mutate(connection, std::move(calls));
}

void Store::deleteFile(const RemoteObject& object) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  auto calls = connection->delete_object(object.key.toStdString());
  mutate(connection, std::move(calls));
}

}  // namespace kelvo
