// Kelvo: the brand's palette and text styles, for every view.
//
// Each colour has a light and a dark value (some the same in both); the palette follows the
// application's appearance and tells its observers when it changes (the system switched schemes,
// or the palette of the application changed). The appearance can be forced with the environment
// variable KELVO_APPEARANCE ("light" or "dark"), or the command-line option
// --appearance=light|dark, for screenshots and tests.
//
// In QML (the module's singleton):
//   Rectangle { color: Kelvo.cream }
//   Text { font: Kelvo.display(40, Font.ExtraBold, -1); color: Kelvo.navy }
// In C++:
//   QColor c = Kelvo::resolve(Kelvo::Blue, Kelvo::Appearance::Dark);   // #6E8FFF
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>

#include <optional>

namespace kelvo {

class Kelvo : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
  Q_PROPERTY(QColor blue READ blue NOTIFY appearanceChanged)
  Q_PROPERTY(QColor blueHover READ blueHover NOTIFY appearanceChanged)
  Q_PROPERTY(QColor blueLight READ blueLight NOTIFY appearanceChanged)
  Q_PROPERTY(QColor blueDark READ blueDark NOTIFY appearanceChanged)
  Q_PROPERTY(QColor navy READ navy NOTIFY appearanceChanged)
  Q_PROPERTY(QColor navyDarker READ navyDarker NOTIFY appearanceChanged)
  Q_PROPERTY(QColor yellow READ yellow NOTIFY appearanceChanged)
  Q_PROPERTY(QColor cream READ cream NOTIFY appearanceChanged)
  Q_PROPERTY(QColor sectionBlue READ sectionBlue NOTIFY appearanceChanged)
  Q_PROPERTY(QColor cardBlue READ cardBlue NOTIFY appearanceChanged)
  Q_PROPERTY(QColor chipBlue READ chipBlue NOTIFY appearanceChanged)
  Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY appearanceChanged)
  Q_PROPERTY(QColor textMuted READ textMuted NOTIFY appearanceChanged)
  Q_PROPERTY(QColor border READ border NOTIFY appearanceChanged)
  Q_PROPERTY(QColor borderSoft READ borderSoft NOTIFY appearanceChanged)
  Q_PROPERTY(QColor syncedGreen READ syncedGreen NOTIFY appearanceChanged)
  Q_PROPERTY(QColor syncedGreenBg READ syncedGreenBg NOTIFY appearanceChanged)
  Q_PROPERTY(QColor slate READ slate NOTIFY appearanceChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY appearanceChanged)
  // systemRed is the red of errors and destructive actions, for the appearance.
  Q_PROPERTY(QColor systemRed READ systemRed NOTIFY appearanceChanged)

 public:
  // Appearance is what the views are drawn for; Other (neither standard scheme) reads as light.
  enum class Appearance { Light, Dark, Other };
  Q_ENUM(Appearance)

  // Colour names the palette's members, in declaration order.
  enum Colour {
    Blue,
    BlueHover,
    BlueLight,
    BlueDark,
    Navy,
    NavyDarker,
    Yellow,
    Cream,
    SectionBlue,
    CardBlue,
    ChipBlue,
    TextSecondary,
    TextMuted,
    Border,
    BorderSoft,
    SyncedGreen,
    SyncedGreenBg,
    Slate,
    Surface,
    SystemRed,
    ColourCount
  };

  explicit Kelvo(QObject* parent = nullptr);

  // hex is the opaque sRGB colour 0xRRGGBB.
  static QColor hex(quint32 rgb);
  // pick is `dark` for the dark appearance and `light` for every other one.
  static QColor pick(quint32 light, quint32 dark, Appearance appearance);
  // resolve is the palette's `colour` for `appearance`.
  static QColor resolve(Colour colour, Appearance appearance);

  // appearance is the one the application is drawn in now: the forced one when set, otherwise
  // the system's colour scheme (read from the application palette's window colour).
  static Appearance appearance();
  // forceAppearance overrides the system's scheme (none: follow the system again) and tells
  // every palette's observers.
  static void forceAppearance(std::optional<Appearance> appearance);
  // forceAppearanceFromArguments applies KELVO_APPEARANCE or --appearance=light|dark.
  static void forceAppearanceFromArguments(const QStringList& arguments);

  // display is the typeface for titles and the wordmark at `size` points and `weight`, with
  // `letterSpacing` points between letters (negative: tighter).
  Q_INVOKABLE static QFont display(qreal size, int weight = QFont::Bold, qreal letterSpacing = 0);
  // ui is the typeface for every other text at `size` points and `weight`.
  Q_INVOKABLE static QFont ui(qreal size, int weight = QFont::Normal);

  bool dark() const { return appearance() == Appearance::Dark; }
  QColor blue() const { return resolve(Blue, appearance()); }
  QColor blueHover() const { return resolve(BlueHover, appearance()); }
  QColor blueLight() const { return resolve(BlueLight, appearance()); }
  QColor blueDark() const { return resolve(BlueDark, appearance()); }
  QColor navy() const { return resolve(Navy, appearance()); }
  QColor navyDarker() const { return resolve(NavyDarker, appearance()); }
  QColor yellow() const { return resolve(Yellow, appearance()); }
  QColor cream() const { return resolve(Cream, appearance()); }
  QColor sectionBlue() const { return resolve(SectionBlue, appearance()); }
  QColor cardBlue() const { return resolve(CardBlue, appearance()); }
  QColor chipBlue() const { return resolve(ChipBlue, appearance()); }
  QColor textSecondary() const { return resolve(TextSecondary, appearance()); }
  QColor textMuted() const { return resolve(TextMuted, appearance()); }
  QColor border() const { return resolve(Border, appearance()); }
  QColor borderSoft() const { return resolve(BorderSoft, appearance()); }
  QColor syncedGreen() const { return resolve(SyncedGreen, appearance()); }
  QColor syncedGreenBg() const { return resolve(SyncedGreenBg, appearance()); }
  QColor slate() const { return resolve(Slate, appearance()); }
  QColor surface() const { return resolve(Surface, appearance()); }
  QColor systemRed() const { return resolve(SystemRed, appearance()); }

 signals:
  void appearanceChanged();
};

}  // namespace kelvo
