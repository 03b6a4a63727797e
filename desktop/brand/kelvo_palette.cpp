#include "desktop/brand/kelvo_palette.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include <array>

#include "desktop/brand/brand_fonts.h"

namespace kelvo {
namespace {

struct Entry {
  quint32 light;
  quint32 dark;
};

// palette holds each colour's light and dark value; a fixed colour has the same value twice.
constexpr std::array<Entry, Kelvo::ColourCount> palette{{
    {0x2E5EF0, 0x6E8FFF},  // blue
    {0x1F4BD8, 0x1F4BD8},  // blueHover
    {0x4D79FF, 0x4D79FF},  // blueLight
    {0x1E49CC, 0x1E49CC},  // blueDark
    {0x1B2559, 0xE9EDFF},  // navy
    {0x141A38, 0x141A38},  // navyDarker
    {0xFFC838, 0xFFC838},  // yellow
    {0xFFFDF8, 0x131830},  // cream
    {0xEFF3FF, 0x181E3C},  // sectionBlue
    {0xF6F8FF, 0x1B2144},  // cardBlue
    {0xE2EAFF, 0x27305E},  // chipBlue
    {0x5C668C, 0xA9B2D8},  // textSecondary
    {0x8A94B8, 0x7C86AE},  // textMuted
    {0xDDE4F7, 0x2D3663},  // border
    {0xE7ECFA, 0x252D54},  // borderSoft
    {0x28A745, 0x4CCB6C},  // syncedGreen
    {0xEAF9EF, 0x16301E},  // syncedGreenBg
    {0x3C4257, 0xC2C8DC},  // slate
    {0xFFFFFF, 0x1D2348},  // surface
    {0xE5372F, 0xFF5A52},  // systemRed
}};

// AppearanceWatcher is the one place that knows the appearance: it holds the forced one and
// turns the application's palette changes into one signal every Kelvo instance relays.
class AppearanceWatcher : public QObject {
 public:
  static AppearanceWatcher& instance() {
    static auto* watcher = new AppearanceWatcher;
    return *watcher;
  }

  std::optional<Kelvo::Appearance> forced;

  Kelvo::Appearance current() const {
    if (forced) return *forced;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return Kelvo::Appearance::Light;
    // Qt 6.4 has no colour-scheme query: a dark window colour means a dark scheme.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128 ? Kelvo::Appearance::Dark : Kelvo::Appearance::Light;
  }

  void changed() {
    for (Kelvo* k : std::as_const(listeners_)) emit k->appearanceChanged();
  }

  void listen(Kelvo* k) {
    listeners_.append(k);
    QObject::connect(k, &QObject::destroyed, this, [this, k] { listeners_.removeAll(k); });
    if (!filtering_ && QCoreApplication::instance()) {
      QCoreApplication::instance()->installEventFilter(this);
      filtering_ = true;
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange && !forced) {
      changed();
    }
    return false;
  }

 private:
  QList<Kelvo*> listeners_;
  bool filtering_ = false;
};

// pointSize turns a size in device-independent pixels into points for the screen's logical
// resolution, so that fractional sizes (12.5) survive.
qreal pointSize(qreal pixels) {
  qreal dpi = 96;
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()); app && app->primaryScreen()) {
    dpi = app->primaryScreen()->logicalDotsPerInchY();
  }
  return pixels * 72.0 / dpi;
}

QFont fontOf(const QString& family, qreal size, int weight) {
  QFont font(family);
  font.setPointSizeF(pointSize(size));
  font.setWeight(QFont::Weight(weight));
  font.setKerning(true);
  return font;
}

}  // namespace

Kelvo::Kelvo(QObject* parent) : QObject(parent) { AppearanceWatcher::instance().listen(this); }

QColor Kelvo::hex(quint32 rgb) { return QColor::fromRgb(QRgb(0xFF000000u | rgb)); }

QColor Kelvo::pick(quint32 light, quint32 dark, Appearance appearance) {
  return hex(appearance == Appearance::Dark ? dark : light);
}

QColor Kelvo::resolve(Colour colour, Appearance appearance) {
  const Entry& e = palette.at(colour);
  return pick(e.light, e.dark, appearance);
}

Kelvo::Appearance Kelvo::appearance() { return AppearanceWatcher::instance().current(); }

void Kelvo::forceAppearance(std::optional<Appearance> appearance) {
  AppearanceWatcher::instance().forced = appearance;
  AppearanceWatcher::instance().changed();
}

void Kelvo::forceAppearanceFromArguments(const QStringList& arguments) {
  QString wanted = qEnvironmentVariable("KELVO_APPEARANCE");
  for (const QString& a : arguments) {
    if (a.startsWith(QStringLiteral("--appearance="))) wanted = a.mid(13);
  }
  if (wanted == QStringLiteral("dark")) forceAppearance(Appearance::Dark);
  if (wanted == QStringLiteral("light")) forceAppearance(Appearance::Light);
}

QFont Kelvo::display(qreal size, int weight, qreal letterSpacing) {
  QFont font = fontOf(BrandFonts::displayFamily(), size, weight);
  if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return font;
}

QFont Kelvo::ui(qreal size, int weight) { return fontOf(BrandFonts::uiFamily(), size, weight); }

}  // namespace kelvo
