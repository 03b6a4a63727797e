#include "desktop/state/desktop_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace kelvo {

QCoro::Task<std::optional<QString>> DesktopServices::chooseSaveLocation(QString) { co_return std::nullopt; }

void DesktopServices::copyToClipboard(const QString& text) {
  // The clipboard belongs to a GUI application; a plain core application has none.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void DesktopServices::openFolder(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

}  // namespace kelvo
