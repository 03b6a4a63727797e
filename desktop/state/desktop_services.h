// DesktopServices: what the Store asks of the desktop around it.
//
// The save location of a download, the clipboard and opening a folder in the file manager are
// the desktop's business, not the Store's: the application gives the Store an object that shows
// the real dialogs, tests give it one that answers at once.
//
//   class Dialogs : public DesktopServices {
//     QCoro::Task<std::optional<QString>> chooseSaveLocation(QString suggestedName) override {
//       ... show a save dialog; co_return its path, or std::nullopt when cancelled
//     }
//   };
//   Store store({.desktop = std::make_shared<Dialogs>()});
//
// This base class asks no one: it declines every save, and copies and opens through Qt's own
// clipboard and desktop services.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kelvo {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // chooseSaveLocation asks where to save a download, offering `suggestedName` and letting the
  // user create folders; replacing an existing file is confirmed there. It yields the chosen
  // local path, or nothing when the user cancels.
  virtual QCoro::Task<std::optional<QString>> chooseSaveLocation(QString suggestedName);

  // copyToClipboard replaces the clipboard's content with `text`.
  virtual void copyToClipboard(const QString& text);

  // openFolder shows the folder at `path` in the file manager.
  virtual void openFolder(const QString& path);
};

}  // namespace kelvo
