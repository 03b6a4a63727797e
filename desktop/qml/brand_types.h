// The brand's classes as the module's QML types: the palette `Kelvo` (a singleton) and the mark
// `KelvoMarkShape`. The classes live in the brand library, which knows nothing of QML modules;
// these declarations give them their names here.
//
//   import Kelvo
//   KelvoMarkShape { part: KelvoMarkShape.Both; color: Kelvo.blue; width: 72; height: 72 }
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "desktop/brand/kelvo_mark.h"
#include "desktop/brand/kelvo_palette.h"

namespace kelvo {

struct KelvoPaletteType {
  Q_GADGET
  QML_FOREIGN(kelvo::Kelvo)
  QML_NAMED_ELEMENT(Kelvo)
  QML_SINGLETON
};

struct KelvoMarkShapeType {
  Q_GADGET
  QML_FOREIGN(kelvo::KelvoMarkShape)
  QML_NAMED_ELEMENT(KelvoMarkShape)
};

}  // namespace kelvo
