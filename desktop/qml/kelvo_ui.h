// KelvoUi: what a QML engine needs before it loads the views: the application's one Store as
// the module's singleton `Store`, the icon provider, and the Controls style the views are drawn
// for.
//
//   Q_IMPORT_QML_PLUGIN(KelvoPlugin)          // once, in the program (the module is static)
//   QQmlApplicationEngine engine;
//   KelvoUi::install(engine, store);
//   engine.load(KelvoUi::mainWindowUrl());
#pragma once

#include <QUrl>

class QQmlEngine;

namespace kelvo {

class Store;

struct KelvoUi {
  // install gives `engine` the Store singleton (this engine's `store`), the icon provider and
  // the module's import path. Call it before the first QML file is loaded; `store` must outlive
  // the engine.
  static void install(QQmlEngine& engine, Store& store);
  // prepareApplication sets what must precede the first window: the Controls style, the brand's
  // typefaces, and a forced appearance from `--appearance=` or KELVO_APPEARANCE.
  static void prepareApplication();
  // url is the address of the module's file `file` ("Main.qml", "ConnectView.qml", ...).
  static QUrl url(const QString& file);
  // mainWindowUrl is the main window's file.
  static QUrl mainWindowUrl() { return url(QStringLiteral("Main.qml")); }
};

}  // namespace kelvo
