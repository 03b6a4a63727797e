// Store: the one observable object behind every view of Kelvo Drive.
//
// It holds the session (the connection, who is signed in), the account's listing and the folder
// being shown, the transfers, and the notices for the user, and it carries out every operation
// the views ask for. Exactly one exists while the application runs; the views bind to its
// properties and call its invokable operations.
//
// Every operation runs on the main thread. An operation that waits for the server starts a task
// on the main thread and returns at once; the task suspends at each wait on the connection and
// resumes on the main thread (see core_bridge.h). Nothing else touches the Store, so it has no
// locks.
//
// Every property notifies on each assignment, whether or not the value changed: a refresh that
// finds the same listing still tells the views. An optional text is a null QString when absent.
//
//   Store store({.desktop = dialogs, .domain = drive});   // runs the start-up: stored token, reconnect
//   store.setEmail(email); store.setPassword(password);
//   store.login();                                          // busy, then signed in or errorMessage
//   store.upload({QUrl::fromLocalFile("/home/me/Photos")});
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

#include "core/connection/kelvo_connection.h"
#include "desktop/state/created_link.h"
#include "desktop/state/desktop_services.h"
#include "desktop/state/domain_control.h"
#include "desktop/state/kept_records.h"
#include "desktop/state/managed_user.h"
#include "desktop/state/page_config.h"
#include "desktop/state/refresh_rounds.h"
#include "desktop/state/remote_object.h"
#include "desktop/state/remote_tree.h"
#include "desktop/state/transfer.h"

class QTimer;

namespace kelvo {

// StoreSetup is what the application (or a test) gives the Store.
struct StoreSetup {
  // desktop answers save locations, the clipboard and folder opening; none: DesktopServices.
  std::shared_ptr<DesktopServices> desktop;
  // domain is the virtual drive the Store signals; none: a drive nobody serves.
  std::shared_ptr<DomainControl> domain;
  // connectOptions tune every connection the Store opens (tests add their certificate authority).
  ConnectOptions connectOptions;
  // pollInterval is the time between two change polls.
  std::chrono::milliseconds pollInterval{20'000};
  // arguments are the command line the drive options are read from; none: the application's.
  std::optional<QStringList> arguments;
  // finderLog is the file the drive registration logs to.
  QString finderLog = QStringLiteral("/tmp/kelvo-finder.log");
};

class Store : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString server READ server WRITE setServer NOTIFY serverChanged)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
  Q_PROPERTY(quint64 quotaBytes READ quotaBytes CONSTANT)
  Q_PROPERTY(bool connection READ isConnected NOTIFY connectionChanged)
  Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY connectionChanged)
  Q_PROPERTY(QString identity READ identity NOTIFY identityChanged)
  Q_PROPERTY(QList<kelvo::RemoteObject> objects READ objects NOTIFY objectsChanged)
  Q_PROPERTY(QList<kelvo::Transfer> transfers READ transfers NOTIFY transfersChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QList<kelvo::ManagedUser> users READ users NOTIFY usersChanged)
  Q_PROPERTY(QString adminError READ adminError WRITE setAdminError NOTIFY adminErrorChanged)
  Q_PROPERTY(QString home READ home NOTIFY homeChanged)
  Q_PROPERTY(QString currentPrefix READ currentPrefix WRITE setCurrentPrefix NOTIFY currentPrefixChanged)
  Q_PROPERTY(QMap<QString, qint64> explicitFolders READ explicitFolders NOTIFY explicitFoldersChanged)
  Q_PROPERTY(QMap<QString, QString> bindings READ bindings NOTIFY bindingsChanged)
  Q_PROPERTY(QVariant createdLink READ createdLinkValue WRITE setCreatedLinkValue NOTIFY createdLinkChanged)
  Q_PROPERTY(bool finderEnabled READ finderEnabled NOTIFY finderEnabledChanged)
  Q_PROPERTY(QString finderMessage READ finderMessage NOTIFY finderMessageChanged)
  Q_PROPERTY(int driveBacklog READ driveBacklog NOTIFY driveBacklogChanged)
  Q_PROPERTY(QString driveFailure READ driveFailure NOTIFY driveBacklogChanged)
  // page is the transfer page as fetchPage() last loaded it.
  Q_PROPERTY(kelvo::PageConfig page READ page NOTIFY pageChanged)
  // The public host names of shared things (the server's own when it announces them, so they
  // follow the connection), and the drive's local folder.
  Q_PROPERTY(QString s3EndpointDomain READ s3EndpointDomain NOTIFY connectionChanged)
  Q_PROPERTY(QString pageHostSuffix READ pageHostSuffix NOTIFY connectionChanged)
  Q_PROPERTY(QString driveFolder READ driveFolder CONSTANT)
  // Derived values, recomputed on every read; treeChanged follows every assignment of home,
  // currentPrefix, objects and explicitFolders.
  Q_PROPERTY(QString homePrefix READ homePrefix NOTIFY homeChanged)
  Q_PROPERTY(QStringList breadcrumb READ breadcrumb NOTIFY treeChanged)
  Q_PROPERTY(QStringList currentFolders READ currentFolders NOTIFY treeChanged)
  Q_PROPERTY(QList<kelvo::RemoteObject> currentFiles READ currentFiles NOTIFY treeChanged)
  Q_PROPERTY(QList<kelvo::RemoteObject> recentFiles READ recentFiles NOTIFY treeChanged)
  // What deletes, overwrites and shares leave, as loadTrash(), loadVersions() and loadLinks()
  // last read it.
  Q_PROPERTY(QList<kelvo::TrashRecord> trash READ trash NOTIFY trashChanged)
  Q_PROPERTY(QString versionsKey READ versionsKey NOTIFY versionsChanged)
  Q_PROPERTY(QList<kelvo::VersionRecord> versions READ versions NOTIFY versionsChanged)
  Q_PROPERTY(QList<kelvo::LinkRecord> links READ links NOTIFY linksChanged)

 public:
  // QUOTA_BYTES is the storage the views measure the space used against: 5 TiB.
  static constexpr quint64 QUOTA_BYTES = 5ULL << 40;

  // Store runs the start-up: it acts on the drive's command-line options and reads the drive's
  // state, then looks for a stored token for `server`; with one (even an empty one) it sets busy
  // and reconnects in the background. Needs a QCoreApplication (the secret store answers through
  // its event loop).
  explicit Store(StoreSetup setup = {}, QObject* parent = nullptr);
  ~Store() override;

  // --- fields ---

  // server is the persisted "server" setting, read back on every use; setServer saves it.
  QString server() const;
  void setServer(const QString& server);
  QString email() const { return email_; }
  void setEmail(const QString& email);
  QString password() const { return password_; }
  void setPassword(const QString& password);
  quint64 quotaBytes() const { return QUOTA_BYTES; }
  // connection is the live connection, or null while signed out.
  KelvoConnection::Ptr connection() const { return connection_; }
  bool isConnected() const { return connection_ != nullptr; }
  // isAdmin is true while the connection was granted administration.
  bool isAdmin() const { return connection_ && connection_->is_admin(); }
  QString identity() const { return identity_; }
  QList<RemoteObject> objects() const { return objects_; }
  QList<Transfer> transfers() const { return transfers_; }
  QString errorMessage() const { return errorMessage_; }
  void setErrorMessage(const QString& message);
  bool busy() const { return busy_; }
  // pollTimer is the change-poll timer, or null while none runs.
  const QTimer* pollTimer() const { return pollTimer_; }
  QList<ManagedUser> users() const { return users_; }
  QString adminError() const { return adminError_; }
  void setAdminError(const QString& message);
  QString home() const { return home_; }
  QString currentPrefix() const { return currentPrefix_; }
  void setCurrentPrefix(const QString& prefix);
  FolderMarkers explicitFolders() const { return explicitFolders_; }
  QMap<QString, QString> bindings() const { return bindings_; }
  std::optional<CreatedLink> createdLink() const { return createdLink_; }
  void setCreatedLink(const std::optional<CreatedLink>& link);
  bool finderEnabled() const { return finderEnabled_; }
  QString finderMessage() const { return finderMessage_; }
  // driveBacklog is how many files the drive still has to upload; driveFailure why its last
  // upload failed ("{path}: {reason}", empty when it did not). Read by refreshDriveBacklog.
  int driveBacklog() const { return driveBacklog_.pending; }
  QString driveFailure() const { return driveBacklog_.lastFailure; }
  PageConfig page() const { return page_; }
  QString s3EndpointDomain() const;
  QString pageHostSuffix() const;
  // driveFolder is the local folder the drive shows up as (empty without one).
  QString driveFolder() const;

  // --- derived values of the tree ---

  // homePrefix is "" for an empty home, otherwise home + "/": the account's root folder.
  QString homePrefix() const { return RemoteTree::homePrefixOf(home_); }
  // breadcrumb is the segments of currentPrefix below homePrefix.
  QStringList breadcrumb() const;
  // currentFolders names the folders directly inside currentPrefix, sorted.
  QStringList currentFolders() const;
  // currentFiles lists the files directly inside currentPrefix, in listing order.
  QList<RemoteObject> currentFiles() const;
  // RECENT_FILES is how many files recentFiles lists.
  static constexpr qsizetype RECENT_FILES = 50;
  // recentFiles lists the RECENT_FILES most recently modified files of the whole account, newest
  // first (by key for equal times), from the listing the Store holds.
  QList<RemoteObject> recentFiles() const;
  // folderInfo sums up the folder `named` inside currentPrefix.
  Q_INVOKABLE kelvo::FolderInfo folderInfo(const QString& named) const;
  // navigate shows the breadcrumb's folder at `toDepth` (0 = the account's root).
  Q_INVOKABLE void navigate(int toDepth);

  // --- session ---

  // login signs in with server, email and password. Sets busy and clears errorMessage; on
  // success saves the granted token, activates the session and clears password; on failure sets
  // errorMessage to friendly().
  Q_INVOKABLE void login();
  // recoverWithPhoto signs in with the recovery photo at `photoURL` (a local file) instead of the
  // password; an image that cannot be read gives "Immagine non leggibile." without contacting
  // the server. Success leaves a notice in finderMessage.
  Q_INVOKABLE void recoverWithPhoto(const QUrl& photoURL);
  // disconnect signs out: stops polling, deletes the stored token and drops the connection, its
  // identity, the listing and the transfers. Everything else keeps its value.
  Q_INVOKABLE void disconnect();
  // friendly is the sign-in failure text for an error's `description`: "Email o password non
  // corretti." when it mentions 401 or (in any case) "invalid", else the description itself.
  static QString friendly(const QString& description);

  // --- tree ---

  // refresh reloads objects and explicitFolders (one list, then the stats of every key,
  // pipelined). A closed connection is first reopened silently with the stored token. On failure
  // errorMessage gets the error's description and the old listing stays. Does nothing while
  // signed out.
  //
  // Refreshes run one at a time and merge: one asked for while another runs waits for the next
  // round, which every request made meanwhile shares, and which reads the listing after all of
  // them. It returns once that round has finished. A sign-in or sign-out starts the rounds anew:
  // the old session's round still running is left to finish on its own.
  QCoro::Task<> refresh();
  // createFolder makes the folder `named` (trimmed; ignored when empty or holding "/") inside the
  // folder shown.
  Q_INVOKABLE void createFolder(const QString& named);
  // renameFolder renames the folder `named` inside the folder shown, key by key.
  Q_INVOKABLE void renameFolder(const QString& named, const QString& to);
  // deleteFolder deletes every key of the folder `named` inside the folder shown.
  Q_INVOKABLE void deleteFolder(const QString& named);
  // renameFile gives `object` the name `to` in its folder.
  Q_INVOKABLE void renameFile(const kelvo::RemoteObject& object, const QString& to);
  // deleteFile deletes `object`.
  Q_INVOKABLE void deleteFile(const kelvo::RemoteObject& object);

  // --- transfers ---

  // upload stores the local files and folders `urls` under the folder shown (the account's root
  // when none is), folders recreated below it; one Transfer per file. The folders are walked
  // off the main thread; the records appear when the walk is done.
  Q_INVOKABLE void upload(const QList<QUrl>& urls);
  // download asks the desktop where to save `object` and fetches it there; a cancelled choice
  // starts nothing.
  Q_INVOKABLE void download(const kelvo::RemoteObject& object);
  // clearFinishedTransfers removes the finished and the failed records; running ones stay.
  Q_INVOKABLE void clearFinishedTransfers();

  // --- polling ---

  // startPolling (re)starts the one repeating poll timer; every sign-in calls it.
  void startPolling();
  // pollForChanges is one poll cycle: refresh, and signal the drive when the files changed. A
  // cycle asked for while another still runs is skipped, so slow cycles never pile up.
  QCoro::Task<> pollForChanges();

  // --- the drive ---

  // autoEnableFinderIfRequested carries out the first of the drive's command-line options
  // present, in this order: "--signal-finder" signals the working set; "--reset-finder" removes
  // the drive, waits a second and adds it again; "--enable-finder" adds it. Each step is logged
  // to the finder log; none writes the extension's configuration first.
  Q_INVOKABLE void autoEnableFinderIfRequested();
  // actOnDriveOptions carries out the first of those options present in `arguments`, as
  // autoEnableFinderIfRequested does with the command line (a later launch hands its own over).
  void actOnDriveOptions(const QStringList& arguments);
  // refreshFinderState updates finderEnabled from the drive's registration.
  Q_INVOKABLE void refreshFinderState();
  // enableFinder writes the extension's configuration and registers the drive: finderEnabled
  // and a notice once done, "registrazione Finder: ..." when refused; without a stored token, or
  // when the configuration cannot be written, "config condivisa non scrivibile (~/.kelvo)" and
  // no registration. Every completed add is logged.
  Q_INVOKABLE void enableFinder();
  // disableFinder withdraws the registration, once the drive's uploads are done (for a while; the
  // notice says that it waits): finderEnabled false and the notice cleared, or saying how many
  // files wait for the drive's next start; the refusal's description in finderMessage otherwise.
  // The configuration file stays.
  Q_INVOKABLE void disableFinder();
  // signalFinder asks the drive to enumerate its working set again, when it is enabled.
  void signalFinder();
  // shareConfigForExtension writes the server and the stored token for the drive extension;
  // false without a stored token or when the file cannot be written.
  bool shareConfigForExtension();
  // openDriveFolder shows the drive's local folder in the file manager.
  Q_INVOKABLE void openDriveFolder();
  // refreshDriveBacklog asks the drive what it still has to upload (each poll, and when the tray
  // panel opens).
  Q_INVOKABLE void refreshDriveBacklog();
  // showNotice puts `message` in finderMessage, the notice line of the drive window.
  Q_INVOKABLE void showNotice(const QString& message);

  // --- sharing and publishing ---

  // LINK_TTL_SECS is the lifetime of every share link: 7 days.
  static constexpr quint64 LINK_TTL_SECS = 604'800;

  // createLink makes a share link for `object`, puts it on the clipboard and in createdLink;
  // a failure gives "Crea link: " and the error's description in errorMessage.
  Q_INVOKABLE void createLink(const kelvo::RemoteObject& object);
  // shareFolder makes a link for each file directly in the folder `named` (inside the folder
  // shown), one after another, and puts "name: url" lines on the clipboard with a notice; the
  // first failure stops it, copies nothing and goes to errorMessage.
  Q_INVOKABLE void shareFolder(const QString& named);
  // bindingFor is the bucket the folder `folderNamed` inside the folder shown is published as,
  // or a null string.
  Q_INVOKABLE QString bindingFor(const QString& folderNamed) const;
  // bindFolder publishes the folder `named` as a bucket named `bucket` (trimmed of spaces and
  // tabs, lower-cased; empty lets the server choose), reloads the bindings, and copies the
  // bucket's endpoint with a notice; a failure goes to errorMessage.
  Q_INVOKABLE void bindFolder(const QString& named, const QString& bucket);
  // unbindFolder withdraws the folder's bucket; nothing for a folder that is not published.
  Q_INVOKABLE void unbindFolder(const QString& named);
  // unbindBucket withdraws the bucket `bucket`, wherever its folder lies.
  Q_INVOKABLE void unbindBucket(const QString& bucket);
  // loadBindings reloads the published folders; an answer of another shape changes nothing.
  Q_INVOKABLE void loadBindings();
  // loadPage reads the transfer page's settings; the empty configuration when signed out, on
  // failure, or for an answer that is not a JSON object (members of another type read as empty).
  QCoro::Task<PageConfig> loadPage();
  // savePage stores the page's settings (the handle trimmed of spaces and tabs and lower-cased):
  // nothing on success, else the text to show ("non connesso" when signed out). Neither page
  // operation touches errorMessage or finderMessage.
  QCoro::Task<std::optional<QString>> savePage(PageConfig page);
  // fetchPage runs loadPage() for the views and assigns page with the result.
  Q_INVOKABLE void fetchPage();
  // submitPage runs savePage() for the views; pageSaveFinished carries the result.
  Q_INVOKABLE void submitPage(const QString& handle, const QString& title, qint64 scene);
  // bucketEndpoint is the public endpoint of `bucket`; pageAddress the address of the transfer
  // page with `handle`.
  Q_INVOKABLE QString bucketEndpoint(const QString& bucket) const;
  Q_INVOKABLE QString pageAddress(const QString& handle) const;
  // copyToClipboard replaces the clipboard's content with `text`.
  Q_INVOKABLE void copyToClipboard(const QString& text);

  // --- account and administration ---

  // changePassword sets the account's password: true and "Password aggiornata." once accepted;
  // false when signed out (silently) or refused (errorMessage).
  QCoro::Task<bool> changePassword(QString password);
  // setRecoveryPhoto registers the image at `photoURL` (a local file) as the recovery photo; only
  // its hash is sent. An unreadable image gives "Immagine non leggibile." and sends nothing.
  Q_INVOKABLE void setRecoveryPhoto(const QUrl& photoURL);
  // loadUsers reloads users (administrators only; nothing is asked otherwise) and clears
  // adminError; a listing that does not decode empties users. A failure goes to adminError.
  Q_INVOKABLE void loadUsers();
  // setCredentials changes a user's e-mail and password (empty: unchanged, the server's rule);
  // true once done (users reloaded), false when signed out or refused (adminError).
  QCoro::Task<bool> setCredentials(QString name, QString email, QString password);
  // setAdmin grants or withdraws administration, then reloads users; failures go to adminError.
  Q_INVOKABLE void setAdmin(const QString& name, bool admin);
  // deleteUser deletes the user, then reloads users; failures go to adminError.
  Q_INVOKABLE void deleteUser(const QString& name);
  // createUser adds a user on behalf of the users panel: true once created (users reloaded),
  // false when signed out or refused (adminError).
  QCoro::Task<bool> createUser(QString name, QString email, QString password, bool admin);
  // The views' forms of the three operations above that yield a result: each starts the
  // operation and reports through its signal.
  Q_INVOKABLE void submitPasswordChange(const QString& password);
  Q_INVOKABLE void submitCredentials(const QString& name, const QString& email, const QString& password);
  Q_INVOKABLE void submitNewUser(const QString& name, const QString& email, const QString& password, bool admin);

  // --- the trash, earlier versions and links ---

  QList<TrashRecord> trash() const { return trash_; }
  QString versionsKey() const { return versionsKey_; }
  QList<VersionRecord> versions() const { return versions_; }
  QList<LinkRecord> links() const { return links_; }
  // loadTrash reloads trash (every entry, newest deletion first); a failure goes to errorMessage
  // and leaves trash as it was. Once read, the trash is read again whenever a refresh finds the
  // listing changed (a delete or a restore, here or elsewhere).
  Q_INVOKABLE void loadTrash();
  // restoreFromTrash puts the entries `ids` back (beside their key when it is taken again), with a
  // notice naming where they went, then reloads the trash and the listing.
  Q_INVOKABLE void restoreFromTrash(const QList<qint64>& ids);
  // purgeFromTrash deletes the entries `ids` for good, emptyTrash the whole trash; each with a
  // notice, then the trash is reloaded. The views confirm both first.
  Q_INVOKABLE void purgeFromTrash(const QList<qint64>& ids);
  Q_INVOKABLE void emptyTrash();
  // loadVersions reads the earlier versions of `object` into versions and versionsKey.
  Q_INVOKABLE void loadVersions(const kelvo::RemoteObject& object);
  // restoreVersion makes the version `id` the current content of `object` (the current one becomes
  // a version), with a notice, then reloads the listing and the versions.
  Q_INVOKABLE void restoreVersion(const kelvo::RemoteObject& object, qint64 id);
  // loadLinks reloads links; revokeLink ends the link `ref` at once, then reloads them.
  Q_INVOKABLE void loadLinks();
  Q_INVOKABLE void revokeLink(const QString& ref);

  // tasksInFlight counts the Store's tasks that have not finished yet.
  int tasksInFlight() const { return tasksInFlight_; }

 signals:
  void serverChanged();
  void emailChanged();
  void passwordChanged();
  void connectionChanged();
  void identityChanged();
  void objectsChanged();
  void transfersChanged();
  void errorMessageChanged();
  void busyChanged();
  void usersChanged();
  void adminErrorChanged();
  void homeChanged();
  void currentPrefixChanged();
  void explicitFoldersChanged();
  void bindingsChanged();
  void createdLinkChanged();
  void finderEnabledChanged();
  void finderMessageChanged();
  void driveBacklogChanged();
  void pageChanged();
  void treeChanged();
  void trashChanged();
  void versionsChanged();
  void linksChanged();
  // Results of the views' forms: pageSaveFinished carries savePage()'s text (null on success).
  void pageSaveFinished(const QString& error);
  void passwordChangeFinished(bool accepted);
  void credentialsFinished(bool accepted);
  void newUserFinished(bool created);

 private:
  QString announcedS3Domain() const;
  QString announcedPageDomain() const;
  // Ticket counts one task in tasksInFlight for as long as it lives (in the task's frame).
  class Ticket {
   public:
    explicit Ticket(Store* store);
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    QPointer<Store> store_;
  };

  // Private setters: each assignment notifies.
  void setConnection(KelvoConnection::Ptr connection);
  void setIdentity(const QString& identity);
  void setObjects(const QList<RemoteObject>& objects);
  void setTransfers(const QList<Transfer>& transfers);
  void setBusy(bool busy);
  void setHome(const QString& home);
  void setExplicitFolders(const FolderMarkers& markers);
  void setBindings(const QMap<QString, QString>& bindings);
  void setFinderEnabled(bool enabled);
  void setFinderMessage(const QString& message);
  void setUsers(const QList<ManagedUser>& users);
  void setPage(const PageConfig& page);
  QVariant createdLinkValue() const;
  void setCreatedLinkValue(const QVariant& value);

  // track counts a task in tasksInFlight until the returned ticket is destroyed.
  Ticket track();

  QCoro::Task<> reconnect(QString token);
  QCoro::Task<> signIn(QString server, asio::awaitable<KelvoResult<KelvoConnection::Ptr>> opening, bool withPhoto);
  QCoro::Task<> recover(QString photoPath);
  QCoro::Task<> activate(KelvoConnection::Ptr connection);
  QCoro::Task<> reopenClosed(KelvoConnection::Ptr closed);
  // runRefreshRounds runs the rounds of `rounds` until none is asked for; refreshOnce is one round.
  QCoro::Task<> runRefreshRounds(std::shared_ptr<RefreshRounds> rounds);
  QCoro::Task<> refreshOnce();
  QCoro::Task<> mutate(KelvoConnection::Ptr connection, asio::awaitable<KelvoResult<void>> calls);
  QCoro::Task<> uploadAll(KelvoConnection::Ptr connection, QString base, QStringList paths);
  QCoro::Task<> createEmptyFolder(KelvoConnection::Ptr connection, QString path);
  QCoro::Task<> uploadFile(KelvoConnection::Ptr connection, QString path, QString key, QUuid id);
  QCoro::Task<> downloadTo(KelvoConnection::Ptr connection, RemoteObject object);
  QCoro::Task<> readFinderState();
  QCoro::Task<> fetchBindings(KelvoConnection::Ptr connection);
  QCoro::Task<> linkFile(KelvoConnection::Ptr connection, QString key);
  QCoro::Task<> linkFolder(KelvoConnection::Ptr connection, QString prefix, QString named);
  QCoro::Task<> bind(KelvoConnection::Ptr connection, QString folder, QString bucket, QString named);
  QCoro::Task<> unbind(KelvoConnection::Ptr connection, QString bucket);
  QCoro::Task<> registerPhoto(KelvoConnection::Ptr connection, QString photoPath);
  QCoro::Task<> fetchUsers(KelvoConnection::Ptr connection);
  QCoro::Task<> changeUser(KelvoConnection::Ptr connection, asio::awaitable<KelvoResult<void>> change);
  QCoro::Task<> fetchTrash(KelvoConnection::Ptr connection);
  QCoro::Task<> restoreEntries(KelvoConnection::Ptr connection, std::vector<std::int64_t> ids);
  QCoro::Task<> purgeEntries(KelvoConnection::Ptr connection, std::vector<std::int64_t> ids);
  QCoro::Task<> fetchVersions(KelvoConnection::Ptr connection, QString key);
  QCoro::Task<> bringBackVersion(KelvoConnection::Ptr connection, QString key, qint64 id);
  QCoro::Task<> fetchLinks(KelvoConnection::Ptr connection);
  QCoro::Task<> endLink(KelvoConnection::Ptr connection, QString ref, QString name);
  void setTrash(const QList<TrashRecord>& trash);
  void setVersions(const QString& key, const QList<VersionRecord>& versions);
  void setLinks(const QList<LinkRecord>& links);
  QCoro::Task<> addDomain();
  QCoro::Task<> removeDomain();
  QCoro::Task<> readDriveBacklog();
  QCoro::Task<> resetDomain();
  // logFinder appends `message` to the finder log.
  void logFinder(const QString& message) const;
  // relativeFolder is the folder `named` inside the folder shown, relative to the account's root.
  QString relativeFolder(const QString& named) const;

  // appendTransfers adds records in one assignment.
  void appendTransfers(const QList<Transfer>& added);
  // updateTransfer changes the first record with `id` in place, if there is one, and notifies.
  template <typename Change>
  void updateTransfer(const QUuid& id, Change change);
  // progressFor makes the progress bridge of the record `id`.
  std::shared_ptr<TransferProgress> progressFor(const QUuid& id);
  // uploadBase is the prefix new keys go under: currentPrefix, or homePrefix when it is empty.
  QString uploadBase() const;

  std::shared_ptr<DesktopServices> desktop_;
  std::shared_ptr<DomainControl> domain_;
  ConnectOptions connectOptions_;
  std::chrono::milliseconds pollInterval_;

  QString email_;
  QString password_;
  KelvoConnection::Ptr connection_;
  QString identity_;
  QList<RemoteObject> objects_;
  QList<Transfer> transfers_;
  QString errorMessage_;
  bool busy_ = false;
  QTimer* pollTimer_ = nullptr;
  QList<ManagedUser> users_;
  QString adminError_;
  QString home_;
  QString currentPrefix_;
  FolderMarkers explicitFolders_;
  QMap<QString, QString> bindings_;
  std::optional<CreatedLink> createdLink_;
  bool finderEnabled_ = false;
  QString finderMessage_;
  DriveBacklog driveBacklog_;
  PageConfig page_;
  QList<TrashRecord> trash_;
  // trashRead: the trash was read in this session, so a change of the listing reads it again.
  bool trashRead_ = false;
  QString versionsKey_;
  QList<VersionRecord> versions_;
  QList<LinkRecord> links_;
  std::optional<QStringList> arguments_;
  QString finderLog_;

  // refreshRounds_ merges the refreshes of the current session; replaced at sign-in and sign-out.
  std::shared_ptr<RefreshRounds> refreshRounds_ = std::make_shared<RefreshRounds>();
  // pollRunning_ is true while a poll cycle runs.
  bool pollRunning_ = false;
  // tasksInFlight_ counts the tasks started and not finished.
  int tasksInFlight_ = 0;
};

}  // namespace kelvo
