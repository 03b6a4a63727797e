// kelvo-drive: the Kelvo Drive desktop application.
#include <QtQml/qqmlextensionplugin.h>

#include "desktop/app/command_line.h"
#include "desktop/app/kelvo_drive_app.h"

Q_IMPORT_QML_PLUGIN(KelvoPlugin)

int main(int argc, char** argv) {
  // Version and help are answered before KelvoDriveApp is built, so they never open a window or
  // contact a running instance.
  if (const auto answered = kelvo::answerCommandLine(argc, argv)) return *answered;
  kelvo::KelvoDriveApp app(argc, argv);
  return app.exec();
}
