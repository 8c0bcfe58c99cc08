#pragma once
// The palette (dark, or light on a desktop that prefers light), the fonts and the motion rules of the popover
// and the host's windows. Sizes are logical pixels; fonts are sized in pixels.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <functional>
#include <memory>

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QPalette>
#include <QString>

class QObject;
class QVariantAnimation;

namespace velmor::hostui {

namespace Theme {

struct Colours {
    QColor ground;     // cards and notices inside the popover
    QColor surface;    // the popover's and the windows' background
    QColor control;    // secondary buttons, a switch that is off, hovered menu rows, the back button
    QColor line;       // hairlines
    QColor text;       // normal text
    QColor textSoft;   // secondary text that is still read (file paths, licence text)
    QColor textMuted;  // explanations, captions, section labels, row values
    QColor accent;     // primary buttons, a switch that is on, markers, ticks, the product mark
    QColor onAccent;   // text and drawing on the accent colour
    QColor danger;     // the button of a choice that cannot be undone (its text is white)
};

inline const Colours dark{{14, 16, 20},    {24, 27, 33},    {37, 42, 51},   {47, 53, 64},  {236, 238, 242},
                          {197, 202, 211}, {163, 172, 186}, {255, 176, 32}, {20, 20, 20},  {196, 48, 48}};
inline const Colours light{{241, 243, 246}, {255, 255, 255}, {226, 230, 236}, {214, 219, 226}, {22, 25, 31},
                           {57, 65, 80},    {88, 97, 113},   {245, 163, 0},   {20, 20, 20},   {192, 38, 38}};

// The colours in use. Chosen once at start, before any view is made (use()); dark until then.
inline Colours current = dark;
inline const QColor& ground = current.ground;
inline const QColor& surface = current.surface;
inline const QColor& control = current.control;
inline const QColor& line = current.line;
inline const QColor& text = current.text;
inline const QColor& textSoft = current.textSoft;
inline const QColor& textMuted = current.textMuted;
inline const QColor& accent = current.accent;
inline const QColor& onAccent = current.onAccent;
inline const QColor& danger = current.danger;

void use(const Colours& colours);
// Qt's own palette in the theme's colours, for what Qt draws itself: scroll bars, menus, tooltips, text.
QPalette qtPalette();

enum class Scheme : std::uint8_t { dark, light };
// The desktop's preference: VELMOR_COLOR_SCHEME ("light" or "dark") when set; else GNOME's color-scheme
// setting (the freedesktop appearance preference GNOME keeps): "prefer-light", or "default" with a GTK
// theme that is not a dark one, is light; else dark.
Scheme desktopScheme();
// Reads the interface settings the way desktopScheme() does, from the printed values of GNOME's
// color-scheme and gtk-theme keys (none: not readable).
Scheme schemeFrom(const std::optional<std::string>& colorScheme, const std::optional<std::string>& gtkTheme);

QFont title();
QFont row();
QFont rowStrong();
QFont status();
QFont caption();
QFont sectionLabel();
QFont primaryButton();
QFont secondaryButton();
QFont address();
QFont typedCode();

// A colour drawn at `opacity` over another, as the screen shows it.
QColor blend(const QColor& over, const QColor& under, double opacity);

}  // namespace Theme

// The heading font, Space Grotesk Bold, carried as a resource and made available to this process only.
namespace HeadingFont {

inline constexpr const char* family = "Space Grotesk";
inline constexpr const char* resource = ":/velmor/SpaceGrotesk-Bold.ttf";

// Whether the font database resolves "Space Grotesk" in its Bold style.
bool resolves();
// Adds the font file to this process's fonts unless the font resolves already; then whether it resolves.
// A file that is missing or unreadable gives false.
bool load(const QString& file = resource);
// load() of the resource, done once on first use.
bool isAvailable();

}  // namespace HeadingFont

// Whether the desktop asks for reduced motion: VELMOR_REDUCE_MOTION=1, or GNOME's enable-animations off.
// Read once.
bool reduceMotion();
// Overrides the setting (tests, and a desktop that tells later).
void setReduceMotion(bool on);

// Every change of a shown value eases out over 0.18 s.
inline constexpr std::chrono::milliseconds stateDuration{180};
inline const QEasingCurve stateEasing{QEasingCurve::OutCubic};

// A number that follows its target over the state animation, or at once under reduced motion. `apply` is
// called with each new value on the GUI thread.
class AnimatedValue {
  public:
    AnimatedValue(QObject* owner, double initial, std::function<void(double)> apply);
    ~AnimatedValue();
    void setTarget(double target);
    double value() const { return value_; }
    double target() const { return target_; }

  private:
    QVariantAnimation* animation_;
    std::function<void(double)> apply_;
    double value_;
    double target_;
};

}  // namespace velmor::hostui
