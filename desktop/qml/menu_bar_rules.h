// MenuBarRules: what the tray panel shows, kept out of QML so that tests can read them.
//
// Each function is pure: it takes Store values and returns the text or list to show.
//
//   MenuBarRules::subtitle(true, transfers);     // "Tutto sincronizzato" when nothing runs
//   MenuBarRules::usage(objects);                // "1,2 MB in nuvola · 🇨🇭"
// In QML:
//   model: MenuBarRules.recentTransfers(Store.transfers)
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "desktop/qml/formats.h"
#include "desktop/state/remote_object.h"
#include "desktop/state/transfer.h"

namespace kelvo {

class MenuBarRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // RECENT_TRANSFERS is how many transfers the panel lists.
  static constexpr int RECENT_TRANSFERS = 5;

  // subtitle is the header's second line: "Non connesso" while signed out, else
  // "Sincronizzazione in corso…" while a transfer runs, else "Tutto sincronizzato".
  Q_INVOKABLE static QString subtitle(bool connected, const QList<kelvo::Transfer>& transfers);
  // backlog is the line of the drive's uploads still to do: "1 file in attesa di caricamento",
  // "3 file in attesa di caricamento"; empty when none waits.
  Q_INVOKABLE static QString backlog(int pending);
  // failure is the line of the drive's last failed upload: "Ultimo caricamento non riuscito:
  // {path}: {reason}"; empty when none failed.
  Q_INVOKABLE static QString failure(const QString& lastFailure);
  // usage is the footer: the total size of `objects` as a file size, then " in nuvola · 🇨🇭".
  Q_INVOKABLE static QString usage(const QList<kelvo::RemoteObject>& objects,
                                   const QLocale& locale = Formats::locale());
  // recent are the last RECENT_TRANSFERS transfers, newest first.
  static QList<Transfer> recent(const QList<Transfer>& transfers);
  // recentTransfers is recent() as QML values.
  Q_INVOKABLE static QVariantList recentTransfers(const QList<kelvo::Transfer>& transfers);
  // transferState is a transfer row's second line: the error when it failed, "Caricato" or
  // "Scaricato" once finished, empty while it runs (the row shows its progress instead).
  Q_INVOKABLE static QString transferState(const kelvo::Transfer& transfer);
};

}  // namespace kelvo
