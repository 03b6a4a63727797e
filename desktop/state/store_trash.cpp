// The Store's trash, earlier versions and share links: what a delete, an overwrite or a share
// leaves behind, read and acted on for the views; and the account's recent files.
#include <QDateTime>

#include <algorithm>

#include "desktop/state/core_bridge.h"
#include "desktop/state/error_text.h"
#include "desktop/state/store.h"

namespace kelvo {
namespace {

// Copies the ids into the vector type the core calls take.
std::vector<std::int64_t> idsOf(const QList<qint64>& ids) { return {ids.begin(), ids.end()}; }

// Wraps a name in typographic quotes for the notices.
QString quoted(const QString& name) { return QStringLiteral("“") + name + QStringLiteral("”"); }

// restoredNotice tells where restored files went: the one file, and the name beside it when its
// own was taken again, or how many.
QString restoredNotice(const std::vector<RestoredEntry>& restored, const QList<TrashRecord>& trash) {
  // Zero or several entries give only a count.
  if (restored.size() != 1) return QString::number(restored.size()) + QStringLiteral(" file ripristinati.");
  const QString key = QString::fromStdString(restored.front().key);
  // Looks the record up in trash_ as it was before the restore, which is why restoreEntries builds
  // the notice before refreshing. If its old key differs from the key it came back under (its name
  // was taken again), the notice names both; for example a record named a.txt restored as a
  // (2).txt gives the old name, then the new one.
  const auto entry = std::ranges::find(trash, restored.front().id, &TrashRecord::id);
  const QString name = RemoteTree::lastComponent(key);
  if (entry == trash.end() || entry->key == key) return quoted(name) + QStringLiteral(" ripristinato.");
  return quoted(entry->name) + QStringLiteral(" ripristinato come ") + quoted(name) + u'.';
}

}  // namespace

QList<RemoteObject> Store::recentFiles() const {
  QList<RemoteObject> files = objects_;
  const auto newer = [](const RemoteObject& a, const RemoteObject& b) {
    // Newest modification time first; equal times fall back to ascending key, so the order is the
    // same from call to call.
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.key < b.key;
  };
  // Fewer objects than RECENT_FILES returns them all, sorted.
  const qsizetype kept = std::min(RECENT_FILES, files.size());
  // Only the first kept positions are put in order, which is cheaper than sorting the whole
  // listing.
  std::partial_sort(files.begin(), files.begin() + kept, files.end(), newer);
  files.resize(kept);
  return files;
}

void Store::setTrash(const QList<TrashRecord>& trash) {
  trash_ = trash;
  emit trashChanged();
}

// The key is kept with the list so the views can tell which object these versions belong to.
void Store::setVersions(const QString& key, const QList<VersionRecord>& versions) {
  versionsKey_ = key;
  versions_ = versions;
  emit versionsChanged();
}

void Store::setLinks(const QList<LinkRecord>& links) {
  links_ = links;
  emit linksChanged();
}

// --- the trash ---

void Store::loadTrash() {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  fetchTrash(connection);
}

QCoro::Task<> Store::fetchTrash(KelvoConnection::Ptr connection) {
  const auto ticket = track();
  KelvoResult<std::vector<TrashEntry>> entries = co_await call(connection, this, &KelvoConnection::list_trash);
  // On failure the trash shown so far is left in place and only the error message changes.
  if (!entries) {
    setErrorMessage(describe(entries.error()));
    co_return;
  }
  // Set only after a successful read; from then on, refreshOnce reloads the trash whenever the
  // listing changes.
  trashRead_ = true;
  // listFrom receives the home prefix and the current time in seconds alongside the entries.
  setTrash(TrashRecord::listFrom(*entries, homePrefix(), QDateTime::currentSecsSinceEpoch()));
}

void Store::restoreFromTrash(const QList<qint64>& ids) {
  const KelvoConnection::Ptr connection = connection_;
  // An empty selection does nothing.
  if (!connection || ids.isEmpty()) return;
  restoreEntries(connection, idsOf(ids));
}

QCoro::Task<> Store::restoreEntries(KelvoConnection::Ptr connection, std::vector<std::int64_t> ids) {
  const auto ticket = track();
  KelvoResult<std::vector<RestoredEntry>> restored =
      co_await call(connection, this, &KelvoConnection::restore_trash, std::move(ids));
  if (!restored) {
    setErrorMessage(describe(restored.error()));
    co_return;
  }
  // trash_ still holds the records before the restore here, and restoredNotice needs their old
  // names.
  setFinderMessage(restoredNotice(*restored, trash_));
  co_await refresh();  // the restored files change the listing, which reads the trash again
  signalFinder();
}

void Store::purgeFromTrash(const QList<qint64>& ids) {
  const KelvoConnection::Ptr connection = connection_;
  // This return is needed: purgeEntries reads an empty list as the whole trash, so an empty
  // selection must not reach it.
  if (!connection || ids.isEmpty()) return;
  purgeEntries(connection, idsOf(ids));
}

void Store::emptyTrash() {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  // The empty list asks purgeEntries to empty the whole trash.
  purgeEntries(connection, {});
}

// purgeEntries purges `ids`, or the whole trash when there are none.
QCoro::Task<> Store::purgeEntries(KelvoConnection::Ptr connection, std::vector<std::int64_t> ids) {
  const auto ticket = track();
  const bool all = ids.empty();
  // The result needs a value before either branch assigns it; both branches overwrite it.
  KelvoResult<std::uint64_t> purged = std::uint64_t{0};
  if (all) {
    purged = co_await call(connection, this, &KelvoConnection::empty_trash);
  } else {
    purged = co_await call(connection, this, &KelvoConnection::purge_trash, std::move(ids));
  }
  if (!purged) {
    setErrorMessage(describe(purged.error()));
    co_return;
  }
  // Only a purge of chosen entries reports a count; emptying the trash reports no number.
  setFinderMessage(all ? QStringLiteral("Cestino svuotato.")
                       : QString::number(*purged) + QStringLiteral(" file eliminati per sempre."));
  // Only the trash is read again; purged entries were not in the listing, so no refresh follows.
  loadTrash();
}

// --- earlier versions ---

void Store::loadVersions(const RemoteObject& object) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  fetchVersions(connection, object.key);
}

QCoro::Task<> Store::fetchVersions(KelvoConnection::Ptr connection, QString key) {
  const auto ticket = track();
  KelvoResult<std::vector<ObjectVersion>> versions =
      co_await call(connection, this, &KelvoConnection::list_versions, key.toStdString());
  if (!versions) {
    setErrorMessage(describe(versions.error()));
    co_return;
  }
  // The versions are stored only after a successful read, together with their key.
  setVersions(key, VersionRecord::listFrom(*versions));
}

void Store::restoreVersion(const RemoteObject& object, qint64 id) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  bringBackVersion(connection, object.key, id);
}

QCoro::Task<> Store::bringBackVersion(KelvoConnection::Ptr connection, QString key, qint64 id) {
  const auto ticket = track();
  KelvoResult<void> restored =
      co_await call(connection, this, &KelvoConnection::restore_version, key.toStdString(), std::int64_t{id});
  if (!restored) {
    setErrorMessage(describe(restored.error()));
    co_return;
  }
  setFinderMessage(QStringLiteral("Versione precedente di ") + quoted(RemoteTree::lastComponent(key)) +
                   QStringLiteral(" ripristinata."));
  // The version list reload is started and not awaited, so it runs alongside the listing refresh.
  fetchVersions(connection, key);
  co_await refresh();
  signalFinder();
}

// --- share links ---

void Store::loadLinks() {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  fetchLinks(connection);
}

QCoro::Task<> Store::fetchLinks(KelvoConnection::Ptr connection) {
  const auto ticket = track();
  KelvoResult<std::vector<LinkInfo>> links = co_await call(connection, this, &KelvoConnection::list_links);
  if (!links) {
    setErrorMessage(describe(links.error()));
    co_return;
  }
  setLinks(LinkRecord::listFrom(*links));
}

void Store::revokeLink(const QString& ref) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  // The name only shapes the notice; a ref not among the loaded links gives an empty name and the
  // generic notice.
  const auto link = std::ranges::find(links_, ref, &LinkRecord::ref);
  endLink(connection, ref, link == links_.end() ? QString() : link->name);
}

QCoro::Task<> Store::endLink(KelvoConnection::Ptr connection, QString ref, QString name) {
  const auto ticket = track();
  KelvoResult<void> revoked = co_await call(connection, this, &KelvoConnection::revoke_link, ref.toStdString());
  if (!revoked) {
    setErrorMessage(describe(revoked.error()));
    co_return;
  }
  setFinderMessage(name.isEmpty() ? QStringLiteral("Link revocato.")
                                  : QStringLiteral("Link a ") + quoted(name) + QStringLiteral(" revocato."));
  // The link list is read again so the revoked link disappears from it.
  fetchLinks(connection);
}

}  // namespace kelvo
