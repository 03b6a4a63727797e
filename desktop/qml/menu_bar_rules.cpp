/*
 * Builds the tray panel's texts from the Store's transfers and remote objects. Each function
 * depends only on its arguments. subtitle and usage rely on ViewLogic for the upload check and the
 * total size, and on Formats for the size text.
 */
#include "desktop/qml/menu_bar_rules.h"

#include "desktop/qml/formats.h"
#include "desktop/qml/view_logic.h"

namespace kelvo {

QString MenuBarRules::subtitle(bool connected, const QList<Transfer>& transfers) {
  // The connection state is checked first, so an offline panel says "Non connesso" even while
  // transfers are listed.
  if (!connected) return QStringLiteral("Non connesso");
  return ViewLogic::uploading(transfers) ? QStringLiteral("Sincronizzazione in corso…")
                                         : QStringLiteral("Tutto sincronizzato");
}

QString MenuBarRules::usage(const QList<RemoteObject>& objects, const QLocale& locale) {
  return Formats::bytes(ViewLogic::totalSize(objects), locale) + QStringLiteral(" in nuvola · 🇨🇭");
}

QList<Transfer> MenuBarRules::recent(const QList<Transfer>& transfers) {
  QList<Transfer> out;
  // The loop walks from the end so the newest comes first, and stops at RECENT_TRANSFERS. With 8
  // transfers it takes indices 7 down to 3; with 2 it takes both; with none it returns an empty
  // list.
  for (qsizetype i = transfers.size() - 1; i >= 0 && out.size() < RECENT_TRANSFERS; --i) out.append(transfers[i]);
  return out;
}

QVariantList MenuBarRules::recentTransfers(const QList<Transfer>& transfers) {
  QVariantList out;
  // Each Transfer is wrapped in a QVariant so QML receives a plain list it can use as a model.
  for (const Transfer& t : recent(transfers)) out.append(QVariant::fromValue(t));
  return out;
}

QString MenuBarRules::transferState(const Transfer& transfer) {
  // isNull rather than isEmpty: an error that is set to an empty string still wins over a finished
  // flag.
  if (!transfer.error.isNull()) return transfer.error;
  if (transfer.finished) return transfer.upload ? QStringLiteral("Caricato") : QStringLiteral("Scaricato");
  return {};
}

QString MenuBarRules::backlog(int pending) {
  // Zero or a negative count gives a null string, so the line shows nothing.
  if (pending <= 0) return QString();
  return QStringLiteral("%1 file in attesa di caricamento").arg(pending);
}

QString MenuBarRules::failure(const QString& lastFailure) {
  // For example, "a.txt: timeout" becomes "Ultimo caricamento non riuscito: a.txt: timeout".
  if (lastFailure.isEmpty()) return QString();
  return QStringLiteral("Ultimo caricamento non riuscito: ") + lastFailure;
}

}  // namespace kelvo
