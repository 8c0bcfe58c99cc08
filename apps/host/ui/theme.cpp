/*
 * Turns the chosen colour table, the desktop's settings and the heading font into what the host's
 * windows draw with, and eases shown values towards their targets. For the scheme and for motion,
 * a non-empty environment variable wins over GNOME's setting, which is read by running gsettings
 * and waiting up to a second. The colours and the motion override are process-wide state. The
 * scheme is read by desktopScheme() and put in force by use(), which has to come before
 * qtPalette(), because the palette copies the colours it finds. The desktop's motion setting and
 * the heading font are looked up once and then kept, failures included.
 */
#include "apps/host/ui/theme.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <QFontDatabase>
#include <QFontInfo>
#include <QVariantAnimation>

#include "apps/host/system/session/program_output.hpp"

namespace velmor::hostui {

namespace {

QFont sized(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QFont monospaced(int pixels, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

}  // namespace

namespace Theme {

// Falls back to the application's default family at the same size and weight when the heading font
// does not resolve, so headings stay 18 pixels and bold either way.
QFont title() {
    if (HeadingFont::isAvailable()) {
        QFont font(HeadingFont::family);
        font.setPixelSize(18);
        font.setWeight(QFont::Bold);
        return font;
    }
    return sized(18, QFont::Bold);
}
QFont row() {
    return sized(14);
}
QFont rowStrong() {
    return sized(14, QFont::DemiBold);
}
QFont status() {
    return sized(13);
}
QFont caption() {
    return sized(12);
}
QFont sectionLabel() {
    QFont font = sized(12, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.72);
    font.setCapitalization(QFont::AllUppercase);
    return font;
}
QFont primaryButton() {
    return sized(15, QFont::DemiBold);
}
QFont secondaryButton() {
    return sized(13, QFont::Medium);
}
QFont address() {
    return monospaced(13, QFont::Normal);
}
QFont typedCode() {
    return monospaced(20, QFont::DemiBold);
}

// The colour names in Theme are references to the fields of `current`, so this one assignment
// changes what they all read. Copies taken earlier, such as a palette already built, keep the old
// colours.
void use(const Colours& colours) {
    current = colours;
}

QPalette qtPalette() {
    QPalette palette;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = group == QPalette::Disabled;
        palette.setColor(group, QPalette::Window, surface);
        palette.setColor(group, QPalette::WindowText, off ? textMuted : text);
        palette.setColor(group, QPalette::Base, surface);
        palette.setColor(group, QPalette::AlternateBase, ground);
        palette.setColor(group, QPalette::Text, off ? textMuted : text);
        palette.setColor(group, QPalette::PlaceholderText, textMuted);
        palette.setColor(group, QPalette::Button, control);
        palette.setColor(group, QPalette::ButtonText, off ? textMuted : text);
        palette.setColor(group, QPalette::BrightText, text);
        // Qt shades bevels with these roles, so they are derived from the theme to fit both
        // schemes. In the dark one, red is 236 * 0.12 + 37 * 0.88 = 60.88, which becomes 61.
        palette.setColor(group, QPalette::Light, blend(text, control, 0.12));
        palette.setColor(group, QPalette::Midlight, blend(text, control, 0.06));
        palette.setColor(group, QPalette::Mid, line);
        palette.setColor(group, QPalette::Dark, blend(ground, line, 0.5));
        palette.setColor(group, QPalette::Shadow, ground);
        palette.setColor(group, QPalette::Highlight, accent);
        palette.setColor(group, QPalette::HighlightedText, onAccent);
        palette.setColor(group, QPalette::ToolTipBase, ground);
        palette.setColor(group, QPalette::ToolTipText, text);
        palette.setColor(group, QPalette::Link, accent);
    }
    return palette;
}

Scheme schemeFrom(const std::optional<std::string>& colorScheme, const std::optional<std::string>& gtkTheme) {
    // gsettings prints a string in single quotes with a newline after it. The tail is stripped
    // first because the closing quote has to be the last character to be recognised: 'default' and
    // a newline become default.
    auto unquoted = [](std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
        return text;
    };
    if (!colorScheme) return Scheme::dark;
    const auto scheme = unquoted(*colorScheme);
    if (scheme == "prefer-dark") return Scheme::dark;
    if (scheme == "prefer-light") return Scheme::light;
    if (scheme != "default") return Scheme::dark;
    // A theme that could not be read counts as an empty name, which holds no "dark", so "default"
    // then gives light. 'Adwaita-dark' gives dark.
    const auto theme = gtkTheme ? unquoted(*gtkTheme) : std::string();
    const auto lower = QString::fromStdString(theme).toLower();
    return lower.endsWith(QStringLiteral("-dark")) || lower.contains(QStringLiteral("dark")) ? Scheme::dark
                                                                                              : Scheme::light;
}

QColor blend(const QColor& over, const QColor& under, double opacity) {
    // Adding 0.5 before the cast rounds to the nearest step, as channels are not negative. The
    // result is opaque: the alpha of both colours is ignored.
    auto mix = [opacity](int a, int b) { return static_cast<int>(a * opacity + b * (1.0 - opacity) + 0.5); };
    return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()),
                  mix(over.blue(), under.blue()));
}

}  // namespace Theme

namespace HeadingFont {

bool resolves() {
    return QFontDatabase::families().contains(family) &&
           QFontDatabase::styles(family).contains(QStringLiteral("Bold"));
}

bool load(const QString& file) {
    if (resolves()) return true;
    if (QFontDatabase::addApplicationFont(file) < 0) return false;
    // Asked again because a file can load and still not bring this family in its Bold style.
    return resolves();
}

bool isAvailable() {
    static const bool available = load();
    return available;
}

}  // namespace HeadingFont

namespace {

// -1 leaves the choice to the desktop; 0 forces motion on and 1 forces reduced motion.
std::atomic<int> reduceMotionOverride{-1};

// A key of GNOME's interface settings as gsettings prints it; none when it cannot be read.
std::optional<std::string> interfaceSetting(const QString& key) {
    // posix_spawn, not QProcess: Qt starts its children with a clone of its own that the thread sanitizer
    // does not see, and the sanitized host died in that child.
    const auto printed = hostsystem::programOutput(
        "/usr/bin/gsettings", {"get", "org.gnome.desktop.interface", key.toStdString()}, std::chrono::seconds(1));
    if (!printed) return std::nullopt;
    return QByteArray::fromStdString(*printed).trimmed().toStdString();
}

bool desktopReducesMotion() {
    if (const char* value = std::getenv("VELMOR_REDUCE_MOTION"); value && *value) {
        return std::string_view(value) == "1";
    }
    // An unreadable setting is an empty optional, which differs from "false", so animations then
    // stay on.
    return interfaceSetting(QStringLiteral("enable-animations")) == std::optional<std::string>("false");
}

}  // namespace

namespace Theme {

Scheme desktopScheme() {
    if (const char* value = std::getenv("VELMOR_COLOR_SCHEME"); value && *value) {
        // Any value other than "light" means dark, a misspelt one too.
        return std::string_view(value) == "light" ? Scheme::light : Scheme::dark;
    }
    const auto scheme = interfaceSetting(QStringLiteral("color-scheme"));
    // Leaves before the second gsettings run, whose answer could not change the result.
    if (!scheme) return Scheme::dark;
    return schemeFrom(scheme, interfaceSetting(QStringLiteral("gtk-theme")));
}

}  // namespace Theme

bool reduceMotion() {
    const int forced = reduceMotionOverride.load();
    if (forced >= 0) return forced == 1;
    // Reached only without an override, so a process that sets one first never runs gsettings for
    // this.
    static const bool desktop = desktopReducesMotion();
    return desktop;
}

void setReduceMotion(bool on) {
    reduceMotionOverride = on ? 1 : 0;
}

// The initial value is stored without calling `apply`; the caller shows it itself. The animation
// is a child of `owner`, which deletes it, so this object must be destroyed while the animation
// still exists.
AnimatedValue::AnimatedValue(QObject* owner, double initial, std::function<void(double)> apply)
    : animation_(new QVariantAnimation(owner)), apply_(std::move(apply)), value_(initial), target_(initial) {
    animation_->setDuration(static_cast<int>(stateDuration.count()));
    animation_->setEasingCurve(stateEasing);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, animation_, [this](const QVariant& v) {
        value_ = v.toDouble();
        apply_(value_);
    });
}

AnimatedValue::~AnimatedValue() {
    // The animation outlives this object and its slot holds `this`, so the slot is cut off before
    // anything else can be emitted.
    animation_->disconnect();
    animation_->stop();
}

// A repeated target is ignored only at rest. During a run it starts a fresh ease from the value
// now shown, or jumps to the end if reduced motion has been turned on meanwhile.
void AnimatedValue::setTarget(double target) {
    if (target == target_ && animation_->state() != QAbstractAnimation::Running) return;
    target_ = target;
    animation_->stop();
    if (reduceMotion() || value_ == target) {
        value_ = target;
        apply_(value_);
        return;
    }
    // Starting from the shown value avoids a jump when the direction changes: a run from 0 to 1
    // turned back at 0.6 eases from 0.6 to 0.
    animation_->setStartValue(value_);
    animation_->setEndValue(target);
    animation_->start();
}

}  // namespace velmor::hostui
