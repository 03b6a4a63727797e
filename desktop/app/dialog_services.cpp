#include "desktop/app/dialog_services.h"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QStandardPaths>
#include <QWindow>

#include <qcoro/qcorosignal.h>

namespace kelvo {

QCoro::Task<std::optional<QString>> DialogServices::chooseSaveLocation(QString suggestedName) {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (folder.isEmpty()) folder = QDir::homePath();
  QPointer<QFileDialog> dialog = new QFileDialog(nullptr, QStringLiteral("Scarica"), folder);
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->selectFile(suggestedName);
  // Modal to the window that asked, above it, rather than a free window the user can lose
  // behind it while that window goes on taking clicks.
  if (QWindow* opener = QGuiApplication::focusWindow()) {
    dialog->setWindowModality(Qt::WindowModal);
    dialog->winId();
    dialog->windowHandle()->setTransientParent(opener);
  } else {
    dialog->setWindowModality(Qt::ApplicationModal);
  }
  dialog->open();
  const std::optional<int> result = co_await qCoro(dialog.data(), &QFileDialog::finished);
  std::optional<QString> chosen;
  if (dialog && result && *result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
    chosen = dialog->selectedFiles().first();
  }
  if (dialog) dialog->deleteLater();
  co_return std::optional<QString>(chosen);
}

}  // namespace kelvo
