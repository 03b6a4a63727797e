/*
 * Ties each QML engine to one Store. install records the engine and its Store in a process-wide
 * table, registers the `Store` singleton type once, and drops the entry when the engine is
 * destroyed. The singleton's factory reads that table for the engine that asks. prepareApplication
 * and url cover the rest of what loading needs: the style, the fonts, the forced appearance and
 * the resource address of a module file.
 */
#include "desktop/qml/kelvo_ui.h"

#include <QCoreApplication>
#include <QHash>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickStyle>

#include "desktop/brand/brand_fonts.h"
#include "desktop/brand/icons.h"
#include "desktop/brand/kelvo_palette.h"
#include "desktop/state/store.h"

namespace kelvo {
namespace {

// storeOf remembers each engine's Store; the singleton's factory reads it.
QHash<const QQmlEngine*, QPointer<Store>>& storeOf() {
  // QPointer makes an entry read as null once its Store is destroyed, rather than leaving a
  // dangling pointer.
  static QHash<const QQmlEngine*, QPointer<Store>> stores;
  return stores;
}

void registerStoreSingleton() {
  // Initialising a function-local static runs the lambda only once per process, so the type is
  // registered once however many engines are installed.
  static const bool registered = [] {
    qmlRegisterSingletonType<Store>("Kelvo", 1, 0, "Store", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
      Store* store = storeOf().value(engine);
      // CppOwnership stops the JS engine from deleting a Store it did not create; an engine that
      // was never installed gets null.
      if (store) QJSEngine::setObjectOwnership(store, QJSEngine::CppOwnership);
      return store;
    });
    return true;
  }();
  Q_UNUSED(registered);
}

}  // namespace

void KelvoUi::install(QQmlEngine& engine, Store& store) {
  registerStoreSingleton();
  // Installing again for the same engine replaces its Store.
  storeOf().insert(&engine, &store);
  // The address is captured because the engine can no longer be used once it is destroyed;
  // removing the entry keeps a later engine at the same address from getting this Store.
  QObject::connect(&engine, &QObject::destroyed, [e = &engine] { storeOf().remove(e); });
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // The engine takes ownership of the provider.
  engine.addImageProvider(QLatin1String(Icons::PROVIDER), new IconProvider);
}

void KelvoUi::prepareApplication() {
  // The views draw their own controls; the Basic style honours every colour they set.
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  BrandFonts::loaded();
  Kelvo::forceAppearanceFromArguments(QCoreApplication::arguments());
}

QUrl KelvoUi::url(const QString& file) { return QUrl(QStringLiteral("qrc:/qt/qml/Kelvo/") + file); }

}  // namespace kelvo
