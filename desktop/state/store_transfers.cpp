// The Store's transfers: uploads of dropped files and folders, downloads, and their records.
#include "core/net/runtime.h"
#include "desktop/state/core_bridge.h"
#include "desktop/state/error_text.h"
#include "desktop/state/progress_bridge.h"
#include "desktop/state/store.h"
#include "desktop/state/upload_walk.h"

namespace kelvo {
namespace {

// Each record gets a fresh random id, so two transfers of the same key stay apart; done, total,
// finished and error keep their defaults until reports arrive.
Transfer newTransfer(const QString& key, bool upload) {
  Transfer transfer;
  transfer.id = QUuid::createUuid();
  transfer.name = key;
  transfer.upload = upload;
  return transfer;
}

}  // namespace

// At the top level the current prefix is empty, so uploads go into the home prefix instead.
QString Store::uploadBase() const { return currentPrefix_.isEmpty() ? homePrefix() : currentPrefix_; }

// Goes through setTransfers with a new list, so the whole batch makes one change.
void Store::appendTransfers(const QList<Transfer>& added) { setTransfers(transfers_ + added); }

template <typename Change>
void Store::updateTransfer(const QUuid& id, Change change) {
  // The record changes in place: a progress report copies neither the list nor the other records.
  for (Transfer& transfer : transfers_) {
    // An id that is no longer listed, for example after clearFinishedTransfers removed it, changes
    // nothing and emits nothing.
    if (transfer.id != id) continue;
    change(transfer);
    emit transfersChanged();
    return;
  }
}

std::shared_ptr<TransferProgress> Store::progressFor(const QUuid& id) {
  // The QPointer lets a report that arrives after the Store is destroyed do nothing; each report
  // overwrites both counts.
  return std::make_shared<ProgressBridge>([store = QPointer<Store>(this), id](std::uint64_t done, std::uint64_t total) {
    if (!store) return;
    store->updateTransfer(id, [done, total](Transfer& transfer) {
      transfer.done = done;
      transfer.total = total;
    });
  });
}

void Store::upload(const QList<QUrl>& urls) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  QStringList paths;
  for (const QUrl& url : urls) {
    // URLs that are not local files are dropped without a notice.
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  }
  // The base is read now, so navigating during the walk does not move the upload; the returned
  // task is not awaited.
  uploadAll(connection, uploadBase(), paths);
}

QCoro::Task<> Store::uploadAll(KelvoConnection::Ptr connection, QString base, QStringList paths) {
  const auto ticket = track();
  auto walk = [paths] { return UploadWalk::of(paths); };
  // The file system walk runs through run_blocking, so it does not hold up the UI thread.
  auto walking = net::run_blocking(walk);
  const UploadWalk plan = co_await onCore(std::move(walking), this);

  // Each empty folder is its own task, started and not awaited.
  for (const QString& folder : plan.emptyFolders) createEmptyFolder(connection, base + folder);

  // All records arrive in one assignment; then every file's task starts at once (the connection
  // decides how many actually run together).
  QList<Transfer> added;
  added.reserve(plan.files.size());
  for (const UploadWalk::File& file : plan.files) added.append(newTransfer(base + file.relativePath, true));
  appendTransfers(added);
  for (qsizetype i = 0; i < plan.files.size(); ++i)
    uploadFile(connection, plan.files[i].path, added[i].name, added[i].id);
}

QCoro::Task<> Store::createEmptyFolder(KelvoConnection::Ptr connection, QString path) {
  const auto ticket = track();
  // The listing is refreshed whether or not the folder was made.
  co_await call(connection, this, &KelvoConnection::create_folder, path.toStdString());  // a failure is ignored
  co_await refresh();
  signalFinder();
}

QCoro::Task<> Store::uploadFile(KelvoConnection::Ptr connection, QString path, QString key, QUuid id) {
  const auto ticket = track();
  KelvoResult<PutSummary> put = co_await call(connection, this, &KelvoConnection::put_file, path.toStdString(),
                                              key.toStdString(), progressFor(id));
  // Success marks the record finished; failure sets error and leaves finished false, so the strip
  // shows it as failed. Either way the listing is refreshed.
  if (put) {
    updateTransfer(id, [](Transfer& transfer) { transfer.finished = true; });
  } else {
    const QString error = describe(put.error());
    updateTransfer(id, [&error](Transfer& transfer) { transfer.error = error; });
  }
  co_await refresh();
  signalFinder();
}

void Store::download(const RemoteObject& object) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  downloadTo(connection, object);
}

QCoro::Task<> Store::downloadTo(KelvoConnection::Ptr connection, RemoteObject object) {
  const auto ticket = track();
  const QPointer<Store> self(this);
  const std::optional<QString> destination =
      co_await desktop_->chooseSaveLocation(RemoteTree::lastComponent(object.key));
  // A choice confirmed after signing out (or in again, as someone else) downloads nothing.
  if (!self || !destination || destination->isEmpty() || connection_ != connection) co_return;
  const Transfer transfer = newTransfer(object.key, false);
  // The record is added only once a destination is chosen; no listing refresh follows, since a
  // download leaves the remote tree as it was.
  appendTransfers({transfer});
  KelvoResult<std::uint64_t> got = co_await call(connection, this, &KelvoConnection::get_file, object.key.toStdString(),
                                                 destination->toStdString(), progressFor(transfer.id));
  if (got) {
    updateTransfer(transfer.id, [](Transfer& t) { t.finished = true; });
  } else {
    const QString error = describe(got.error());
    updateTransfer(transfer.id, [&error](Transfer& t) { t.error = error; });
  }
}

void Store::clearFinishedTransfers() {
  QList<Transfer> running;
  for (const Transfer& transfer : transfers_) {
    // The check is isNull, so a record whose error is an empty but non-null string also counts as
    // ended.
    if (!transfer.finished && transfer.error.isNull()) running.append(transfer);
  }
  setTransfers(running);
}

}  // namespace kelvo
