// ViewLogic: the rules behind what the views show, kept out of QML so that tests can read them.
//
// Each function is pure: it takes what the view binds to (Store properties, a row's object) and
// returns the text, symbol or state to show. The QML side calls them in bindings, so a binding
// that passes Store properties is re-evaluated whenever those properties notify.
//
//   ViewLogic::typeSymbol(QStringLiteral("a/report.PDF"));             // "doc.richtext"
//   ViewLogic::folderOf(QStringLiteral("alice/Foto/2024/x.jpg"), QStringLiteral("alice/"));  // "Foto/2024"
// In QML:
//   enabled: ViewLogic.canSignIn(Store.busy, Store.email, Store.password)
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "desktop/qml/formats.h"
#include "desktop/state/remote_object.h"
#include "desktop/state/remote_tree.h"
#include "desktop/state/transfer.h"

namespace kelvo {

class ViewLogic : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // FileStatus is what a file row's status cell shows.
  enum FileStatus {
    Transferring,      // a transfer of the file runs: its progress
    RecentlyUploaded,  // an upload of it finished in this session: green "In nuvola"
    InCloud,           // nothing else to say: grey "In nuvola"
  };
  Q_ENUM(FileStatus)

  using QObject::QObject;

  // hasView: the module holds the view file `file` ("UsersPanel.qml").
  Q_INVOKABLE static bool hasView(const QString& file);

  // --- sign-in screen ---

  // canSignIn: the sign-in button (and Return) works while no sign-in runs and both fields hold
  // something (a single space counts).
  Q_INVOKABLE static bool canSignIn(bool busy, const QString& email, const QString& password);
  // canRecover: the recovery-photo button needs an e-mail.
  Q_INVOKABLE static bool canRecover(const QString& email);
  // imageNameFilters are the file-dialog filters that admit only image files Qt can read.
  Q_INVOKABLE static QStringList imageNameFilters();
  // picturesFolder and homeFolder are where the file dialogs open: the user's pictures (the
  // home folder when there is none) and the home folder.
  Q_INVOKABLE static QUrl picturesFolder();
  Q_INVOKABLE static QUrl homeFolder();

  // --- rows ---

  // folderDetails is a folder row's second line: "Vuota", or "<n> elemento|elementi · <bytes>",
  // then " · <date>" when the folder has a positive modification time.
  Q_INVOKABLE static QString folderDetails(const kelvo::FolderInfo& info, const QLocale& locale = Formats::locale());
  // typeSymbol is the symbol of a file by its lower-cased extension; "doc" for the rest.
  Q_INVOKABLE static QString typeSymbol(const QString& key);
  // folderOf is the folder a file lies in, below the account's root; "Home" at the root.
  Q_INVOKABLE static QString folderOf(const QString& key, const QString& homePrefix);
  // lastComponent is the name of the file or folder at `key`.
  Q_INVOKABLE static QString lastComponent(const QString& key);
  // FileState is what the status cell of a file shows.
  struct FileState {
    FileStatus status = InCloud;
    // progress is the progress (0..1) of the running transfer, 0 without one.
    double progress = 0.0;
  };
  // fileStates are the states of the files with transfers, by key, in one pass: the first transfer
  // of a key still running (not finished, no error) makes it Transferring with that transfer's
  // progress; otherwise one finished without error makes it RecentlyUploaded. Absent keys are InCloud.
  static QHash<QString, FileState> fileStates(const QList<Transfer>& transfers);
  // folderDeleteMessage, fileDeleteMessage, publishMessage: the texts of the row alerts (the
  // publish message names the domain buckets are published under).
  Q_INVOKABLE static QString folderDeleteMessage(const QString& name);
  Q_INVOKABLE static QString fileDeleteMessage(const QString& name);
  Q_INVOKABLE static QString publishMessage(const QString& s3EndpointDomain);
  // unbindLabel is the menu entry that unpublishes `bucket`.
  Q_INVOKABLE static QString unbindLabel(const QString& bucket);

  // --- files pane, sidebar, transfers ---

  // searchResults are the objects whose key contains `search`, ignoring case (locale-aware), in
  // listing order; the whole account is searched.
  static QList<RemoteObject> searchResults(const QList<RemoteObject>& objects, const QString& search);
  // folderPrefix is the prefix of the folder that holds `key` ("alice/Foto/" for
  // "alice/Foto/x.jpg").
  Q_INVOKABLE static QString folderPrefix(const QString& key);
  // totalSize adds up the objects' sizes.
  static quint64 totalSize(const QList<RemoteObject>& objects);
  // usageLine is "<used> di <quota>".
  Q_INVOKABLE static QString usageLine(const QList<kelvo::RemoteObject>& objects, quint64 quotaBytes);
  // usageFraction is used ÷ quota, never below 0.004 so that the bar never looks empty.
  Q_INVOKABLE static double usageFraction(const QList<kelvo::RemoteObject>& objects, quint64 quotaBytes);
  // identityLine is the sidebar's footer: the identity, or "test" without one, then " · Ticino 🇨🇭".
  Q_INVOKABLE static QString identityLine(const QString& identity);
  // uploading: some transfer (upload or download) runs without error.
  Q_INVOKABLE static bool uploading(const QList<kelvo::Transfer>& transfers);
  // progress is a transfer's done ÷ total, 0 while the total is unknown.
  Q_INVOKABLE static double progress(const kelvo::Transfer& transfer);
};

}  // namespace kelvo
