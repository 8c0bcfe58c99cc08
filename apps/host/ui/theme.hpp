#pragma once
// The one dark palette, the fonts and the motion rules of the popover and the host's windows. Sizes are
// logical pixels; fonts are sized in pixels.

#include <chrono>
#include <functional>
#include <memory>

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QString>

class QObject;
class QVariantAnimation;

namespace velmor::hostui {

namespace Theme {

inline const QColor ground{14, 16, 20};
inline const QColor surface{24, 27, 33};
inline const QColor control{37, 42, 51};
inline const QColor line{47, 53, 64};
inline const QColor text{236, 238, 242};
inline const QColor textSoft{197, 202, 211};
inline const QColor textMuted{163, 172, 186};
inline const QColor accent{255, 176, 32};
inline const QColor onAccent{20, 20, 20};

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
