// The Store's sharing and publishing: share links, folders published as S3 buckets, and the
// user's transfer page.
#include <QJsonDocument>
#include <QJsonObject>

#include "desktop/kit/utf8.h"
#include "desktop/state/core_bridge.h"
#include "desktop/state/error_text.h"
#include "desktop/state/public_hosts.h"
#include "desktop/state/published_folders.h"
#include "desktop/state/remote_calls.h"
#include "desktop/state/store.h"

namespace kelvo {
namespace {

// requestedName is a typed name as the server is asked for it: trimmed of spaces and tabs,
// lower-cased.
QString requestedName(const QString& typed) { return RemoteTree::trimmedName(typed).toLower(); }

}  // namespace

// announcedS3Domain and announcedPageDomain are what the signed-in server announced, or empty.
QString Store::announcedS3Domain() const {
  // No connection and a server that announced no domain both give an empty string.
  return connection_ ? QString::fromStdString(connection_->s3_domain().value_or("")) : QString();
}

QString Store::announcedPageDomain() const {
  return connection_ ? QString::fromStdString(connection_->page_domain().value_or("")) : QString();
}

QString Store::s3EndpointDomain() const {
  const QString announced = announcedS3Domain();
  // An empty announcement falls back to the built-in S3_ENDPOINT_DOMAIN constant.
  return announced.isEmpty() ? QString::fromLatin1(S3_ENDPOINT_DOMAIN) : announced;
}

// The possibly empty announced domain is passed through; the free function decides what an empty
// one means, and bucketEndpoint and pageAddress below do the same.
QString Store::pageHostSuffix() const { return kelvo::pageHostSuffix(announcedPageDomain()); }

QString Store::bucketEndpoint(const QString& bucket) const {
  return kelvo::bucketEndpoint(bucket, announcedS3Domain());
}

QString Store::pageAddress(const QString& handle) const { return kelvo::pageAddress(handle, announcedPageDomain()); }

void Store::copyToClipboard(const QString& text) { desktop_->copyToClipboard(text); }

void Store::setPage(const PageConfig& page) {
  page_ = page;
  emit pageChanged();
}

// When remainderAfter finds currentPrefix_ under the home prefix, only the remainder is kept; when
// it yields nothing, the whole currentPrefix_ is used. named is appended with no trailing slash,
// the form the bindings map is looked up by.
QString Store::relativeFolder(const QString& named) const {
  const QString home = homePrefix();
  const QString parent = RemoteTree::remainderAfter(currentPrefix_, home).value_or(currentPrefix_);
  return parent + named;
}

// --- links ---

void Store::createLink(const RemoteObject& object) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  linkFile(connection, object.key);
}

QCoro::Task<> Store::linkFile(KelvoConnection::Ptr connection, QString key) {
  const auto ticket = track();
  KelvoResult<ShareLink> link =
      co_await call(connection, this, &KelvoConnection::make_link, key.toStdString(), LINK_TTL_SECS);
  if (!link) {
    setErrorMessage(QStringLiteral("Crea link: ") + describe(link.error()));
    co_return;
  }
  const QString url = QString::fromStdString(link->url);
  desktop_->copyToClipboard(url);
  // Each link gets a fresh UUID, so two links made for one file are separate entries; the URL is
  // already on the clipboard by now.
  setCreatedLink(CreatedLink{QUuid::createUuid(), RemoteTree::lastComponent(key), url, link->expires_at});
}

void Store::shareFolder(const QString& named) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  // Unlike relativeFolder, this prefix is absolute and ends in '/', so folderLinks covers the keys
  // under that folder.
  linkFolder(connection, currentPrefix_ + named + u'/', named);
}

QCoro::Task<> Store::linkFolder(KelvoConnection::Ptr connection, QString prefix, QString named) {
  const auto ticket = track();
  auto linking = RemoteCalls::folderLinks(connection, prefix.toStdString(), LINK_TTL_SECS);
  auto work = holding(std::move(connection), std::move(linking));
  auto linked = co_await onCore(std::move(work), this);
  if (!linked) {
    setErrorMessage(describe(linked.error()));
    co_return;
  }
  // An empty folder leaves the clipboard untouched and only shows a notice.
  if (linked->empty()) {
    setFinderMessage(QStringLiteral("Nessun file da condividere in ") + named + u'.');
    co_return;
  }
  QStringList lines;
  // Each file becomes one line of the form "name: url", using only the last component of its key.
  for (const auto& [key, link] : *linked) {
    lines.append(RemoteTree::lastComponent(QString::fromStdString(key)) + QStringLiteral(": ") +
                 QString::fromStdString(link.url));
  }
  desktop_->copyToClipboard(lines.join(u'\n'));
  setFinderMessage(QStringLiteral("🔗 ") + QString::number(lines.size()) +
                   QStringLiteral(" link copiati negli appunti — scadono tra 7 giorni"));
}

// --- buckets ---

QString Store::bindingFor(const QString& folderNamed) const {
  // The server's spelling of the folder may differ from the listing's: compared canonically.
  const auto found = findSameKey(bindings_, relativeFolder(folderNamed));
  // A folder with no binding yields a null QString, which unbindFolder tests with isNull.
  return found == bindings_.cend() ? QString() : *found;
}

void Store::bindFolder(const QString& named, const QString& bucket) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  // The typed bucket name is trimmed of spaces and tabs and lower-cased first: "  Photos\t" is
  // sent as "photos".
  bind(connection, relativeFolder(named), requestedName(bucket), named);
}

QCoro::Task<> Store::bind(KelvoConnection::Ptr connection, QString folder, QString bucket, QString named) {
  const auto ticket = track();
  KelvoResult<std::string> bound =
      co_await call(connection, this, &KelvoConnection::bind_bucket, folder.toStdString(), bucket.toStdString());
  if (!bound) {
    setErrorMessage(describe(bound.error()));
    co_return;
  }
  // The name the server returns is used from here on, since it may differ from the one requested.
  const QString name = QString::fromStdString(*bound);
  // loadBindings is started and not awaited; the endpoint copied next is built from the returned
  // name, not from the reloaded bindings.
  loadBindings();
  desktop_->copyToClipboard(bucketEndpoint(name));
  setFinderMessage(QStringLiteral("📦 ") + named + QStringLiteral(" è ora il bucket S3 “") + name +
                   QStringLiteral("” — endpoint copiato"));
}

void Store::unbindFolder(const QString& named) {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  const QString bucket = bindingFor(named);
  // Null means the folder has no binding, so no request is made.
  if (bucket.isNull()) return;
  unbind(connection, bucket);
}

void Store::unbindBucket(const QString& bucket) {
  const KelvoConnection::Ptr connection = connection_;
  // An empty bucket name is ignored here rather than sent to the server.
  if (!connection || bucket.isEmpty()) return;
  unbind(connection, bucket);
}

QCoro::Task<> Store::unbind(KelvoConnection::Ptr connection, QString bucket) {
  const auto ticket = track();
  KelvoResult<void> unbound = co_await call(connection, this, &KelvoConnection::unbind_bucket, bucket.toStdString());
  if (!unbound) {
    setErrorMessage(describe(unbound.error()));
    co_return;
  }
  loadBindings();
  setFinderMessage(QStringLiteral("Bucket “") + bucket +
                   QStringLiteral("” scollegato — la cartella e i file restano."));
}

void Store::loadBindings() {
  const KelvoConnection::Ptr connection = connection_;
  if (!connection) return;
  fetchBindings(connection);
}

QCoro::Task<> Store::fetchBindings(KelvoConnection::Ptr connection) {
  const auto ticket = track();
  KelvoResult<std::string> answer = co_await call(connection, this, &KelvoConnection::list_bindings);
  // A failed request and a reply that does not parse both leave the current bindings as they are,
  // with no message.
  if (!answer) co_return;
  if (std::optional<QMap<QString, QString>> bindings = bindingsFromJson(QByteArray::fromStdString(*answer))) {
    setBindings(*bindings);
  }
}

// --- the transfer page ---

QCoro::Task<PageConfig> Store::loadPage() {
  const KelvoConnection::Ptr connection = connection_;
  // No connection, a failed call and an unset page all yield a default PageConfig, so callers
  // cannot tell them apart.
  if (!connection) co_return PageConfig{};
  const auto ticket = track();
  KelvoResult<std::string> answer =
      co_await call(connection, this, &KelvoConnection::self_rpc, std::string("get_page"), std::string("{}"));
  if (!answer) co_return PageConfig{};
  co_return PageConfig::fromJson(QByteArray::fromStdString(*answer));
}

QCoro::Task<std::optional<QString>> Store::savePage(PageConfig page) {
  const KelvoConnection::Ptr connection = connection_;
  // The result is inverted: an empty optional means saved, a string is the error text to show.
  if (!connection) co_return std::optional<QString>(QStringLiteral("non connesso"));
  const auto ticket = track();
  // QString holds UTF-16, which may carry a lone surrogate that has no UTF-8 form.
  for (const QString& text : {page.handle, page.title}) {
    // Both fields are checked before any request, so an invalid one sends nothing to the server.
    if (!text.isValidUtf16()) co_return std::optional<QString>(QStringLiteral("configurazione non valida"));
  }
  // Only the handle is normalised with requestedName; title and scene are sent as given.
  const QJsonObject object{{QStringLiteral("handle"), requestedName(page.handle)},
                           {QStringLiteral("title"), page.title},
                           {QStringLiteral("scene"), page.scene}};
  const std::string json = QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
  KelvoResult<std::string> answer =
      co_await call(connection, this, &KelvoConnection::self_rpc, std::string("set_page"), json);
  if (!answer) co_return std::optional<QString>(describe(answer.error()));
  co_return std::optional<QString>();
}

void Store::fetchPage() {
  [](Store* store) -> QCoro::Task<> {
    const QPointer<Store> self(store);
    const PageConfig page = co_await store->loadPage();
    // The loaded page is applied only if the Store still exists once loadPage resumes.
    if (self) self->setPage(page);
  }(this);
}

void Store::submitPage(const QString& handle, const QString& title, qint64 scene) {
  [](Store* store, PageConfig page) -> QCoro::Task<> {
    const QPointer<Store> self(store);
    const std::optional<QString> error = co_await store->savePage(std::move(page));
    // An empty string tells the view the save succeeded; any other text is the reason it failed.
    if (self) emit self->pageSaveFinished(error.value_or(QString()));
  }(this, PageConfig{handle, title, scene});
}

}  // namespace kelvo
