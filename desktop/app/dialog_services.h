// DialogServices: the desktop services of the running application: a real save dialog for
// downloads; the clipboard and folder opening as the base class does them.
//
//   Store store({.desktop = std::make_shared<DialogServices>()});
#pragma once

#include "desktop/state/desktop_services.h"

namespace kelvo {

class DialogServices : public DesktopServices {
 public:
  // chooseSaveLocation shows a save dialog offering `suggestedName` in the user's download
  // folder, modal to the window that asked (the one with the focus); the dialog asks before
  // replacing a file. Nothing when the user cancels.
  QCoro::Task<std::optional<QString>> chooseSaveLocation(QString suggestedName) override;
};

}  // namespace kelvo
