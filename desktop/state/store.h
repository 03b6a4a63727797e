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
#include "desktop/state/managed_user.h"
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
  Q_PROPERTY(QString adminError READ adminError NOTIFY adminErrorChanged)
  Q_PROPERTY(QString home READ home NOTIFY homeChanged)
  Q_PROPERTY(QString currentPrefix READ currentPrefix WRITE setCurrentPrefix NOTIFY currentPrefixChanged)
  Q_PROPERTY(QMap<QString, qint64> explicitFolders READ explicitFolders NOTIFY explicitFoldersChanged)
  Q_PROPERTY(QMap<QString, QString> bindings READ bindings NOTIFY bindingsChanged)
  Q_PROPERTY(QVariant createdLink READ createdLinkValue WRITE setCreatedLinkValue NOTIFY createdLinkChanged)
  Q_PROPERTY(bool finderEnabled READ finderEnabled NOTIFY finderEnabledChanged)
  Q_PROPERTY(QString finderMessage READ finderMessage NOTIFY finderMessageChanged)
  // Derived values, recomputed on every read; treeChanged follows every assignment of home,
  // currentPrefix, objects and explicitFolders.
  Q_PROPERTY(QString homePrefix READ homePrefix NOTIFY homeChanged)
  Q_PROPERTY(QStringList breadcrumb READ breadcrumb NOTIFY treeChanged)
  Q_PROPERTY(QStringList currentFolders READ currentFolders NOTIFY treeChanged)
  Q_PROPERTY(QList<kelvo::RemoteObject> currentFiles READ currentFiles NOTIFY treeChanged)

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
  QString home() const { return home_; }
  QString currentPrefix() const { return currentPrefix_; }
  void setCurrentPrefix(const QString& prefix);
  FolderMarkers explicitFolders() const { return explicitFolders_; }
  QMap<QString, QString> bindings() const { return bindings_; }
  std::optional<CreatedLink> createdLink() const { return createdLink_; }
  void setCreatedLink(const std::optional<CreatedLink>& link);
  bool finderEnabled() const { return finderEnabled_; }
  QString finderMessage() const { return finderMessage_; }

  // --- derived values of the tree ---

  // homePrefix is "" for an empty home, otherwise home + "/": the account's root folder.
  QString homePrefix() const { return RemoteTree::homePrefixOf(home_); }
  // breadcrumb is the segments of currentPrefix below homePrefix.
  QStringList breadcrumb() const;
  // currentFolders names the folders directly inside currentPrefix, sorted.
  QStringList currentFolders() const;
  // currentFiles lists the files directly inside currentPrefix, in listing order.
  QList<RemoteObject> currentFiles() const;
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

  // refresh reloads objects and explicitFolders (one list, then one stat per key). A closed
  // connection is first reopened silently with the stored token. On failure errorMessage gets
  // the error's description and the old listing stays. Does nothing while signed out.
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

  // autoEnableFinderIfRequested carries out the drive's command-line options.
  Q_INVOKABLE void autoEnableFinderIfRequested();
  // refreshFinderState updates finderEnabled from the drive's registration.
  Q_INVOKABLE void refreshFinderState();
  // signalFinder asks the drive to enumerate its working set again, when it is enabled.
  void signalFinder();
  // shareConfigForExtension writes the server and the stored token for the drive extension;
  // false without a stored token or when the file cannot be written.
  bool shareConfigForExtension();

  // --- publishing ---

  // loadBindings reloads the published folders; an answer of another shape changes nothing.
  Q_INVOKABLE void loadBindings();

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
  void treeChanged();

 private:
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
  QVariant createdLinkValue() const;
  void setCreatedLinkValue(const QVariant& value);

  // track counts a task in tasksInFlight until the returned ticket is destroyed.
  Ticket track();

  QCoro::Task<> reconnect(QString token);
  QCoro::Task<> signIn(QString server, asio::awaitable<KelvoResult<KelvoConnection::Ptr>> opening, bool withPhoto);
  QCoro::Task<> recover(QString photoPath);
  QCoro::Task<> activate(KelvoConnection::Ptr connection);
  QCoro::Task<> reopenClosed(KelvoConnection::Ptr closed);
  QCoro::Task<> mutate(KelvoConnection::Ptr connection, asio::awaitable<KelvoResult<void>> calls);
  QCoro::Task<> uploadAll(KelvoConnection::Ptr connection, QString base, QStringList paths);
  QCoro::Task<> createEmptyFolder(KelvoConnection::Ptr connection, QString path);
  QCoro::Task<> uploadFile(KelvoConnection::Ptr connection, QString path, QString key, QUuid id);
  QCoro::Task<> downloadTo(KelvoConnection::Ptr connection, RemoteObject object);
  QCoro::Task<> readFinderState();
  QCoro::Task<> fetchBindings(KelvoConnection::Ptr connection);

  // appendTransfers adds records in one assignment.
  void appendTransfers(const QList<Transfer>& added);
  // updateTransfer changes the first record with `id`, if there is one.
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

  // pollRunning_ is true while a poll cycle runs.
  bool pollRunning_ = false;
  // tasksInFlight_ counts the tasks started and not finished.
  int tasksInFlight_ = 0;
};

}  // namespace kelvo
