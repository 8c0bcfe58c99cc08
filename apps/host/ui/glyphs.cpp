/*
 * Draws glyphs from vector geometry scaled to the rectangle they are given. The shape functions
 * only return paths; the paint functions and widgets choose pen, brush and colour. The two-state
 * glyphs keep a boolean beside an animated level from 0 to 1: a setter gives the level a new
 * target, the level's callback calls update(), and the next paintEvent turns the level into
 * opacities or a blended colour. The checking glyph runs its own looping animation instead,
 * started by its show event and stopped by its hide event.
 */
#include "apps/host/ui/glyphs.hpp"

#include <cmath>

#include <QPainter>
#include <QPixmap>
#include <QVariantAnimation>

namespace velmor::hostui {

namespace GlyphShapes {

QPainterPath pointer(const QRectF& rect) {
    // Percentages of the rectangle, x of its width and y of its height: in a square of side 64 at
    // the origin, (30, 22) lands at (19.2, 14.08).
    static constexpr double points[][2] = {{30, 22},   {30, 62}, {41, 52}, {49, 70},
                                           {57, 66.5}, {49, 49}, {64, 49}};
    auto at = [&](const double* p) {
        return QPointF(rect.left() + rect.width() * p[0] / 100, rect.top() + rect.height() * p[1] / 100);
    };
    QPainterPath path;
    path.moveTo(at(points[0]));
    for (std::size_t i = 1; i < std::size(points); ++i) path.lineTo(at(points[i]));
    path.closeSubpath();
    return path;
}

// An open curve, meant to be stroked. Its end at (0.76, 0.76) lies under the dot of velmorEnd,
// which in a square reaches from 0.65 to 0.77 in height, so the two join without a gap; move them
// together.
QPainterPath velmorLine(const QRectF& rect) {
    auto at = [&](double p, double q) {
        return QPointF(rect.left() + rect.width() * p, rect.top() + rect.height() * q);
    };
    QPainterPath path;
    path.moveTo(at(0.54, 0.70));
    path.cubicTo(at(0.58, 0.84), at(0.72, 0.86), at(0.76, 0.76));
    return path;
}

QPainterPath velmorEnd(const QRectF& rect) {
    // The radius comes from the width alone, so the dot stays round in a rectangle that is not
    // square.
    const double r = 0.06 * rect.width();
    const QPointF centre(rect.left() + 0.76 * rect.width(), rect.top() + 0.71 * rect.height());
    QPainterPath path;
    path.addEllipse(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r));
    return path;
}

namespace {

// Points are on a grid of 24 units, and the width sets the scale for both axes: at width 16 a unit
// is 2/3, so (5, 12) becomes (3.33, 8). The path stays open and is for stroking.
QPainterPath twoSegments(const QRectF& rect, const double (&points)[3][2]) {
    const double u = rect.width() / 24;
    QPainterPath path;
    path.moveTo(rect.left() + points[0][0] * u, rect.top() + points[0][1] * u);
    path.lineTo(rect.left() + points[1][0] * u, rect.top() + points[1][1] * u);
    path.lineTo(rect.left() + points[2][0] * u, rect.top() + points[2][1] * u);
    return path;
}

}  // namespace

QPainterPath check(const QRectF& rect) {
    static constexpr double points[3][2] = {{5, 12}, {10, 17}, {19, 7}};
    return twoSegments(rect, points);
}

QPainterPath back(const QRectF& rect) {
    static constexpr double points[3][2] = {{15, 5}, {8, 12}, {15, 19}};
    return twoSegments(rect, points);
}

}  // namespace GlyphShapes

// Expects a square, since the corner radius and line width follow the width only. The save and
// restore pair gives the caller back its own pen, brush and render hints.
void paintVelmorMark(QPainter& painter, const QRectF& rect) {
    const double s = rect.width();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::accent);
    painter.drawRoundedRect(rect, 0.23 * s, 0.23 * s);
    painter.setBrush(Theme::onAccent);
    painter.drawPath(GlyphShapes::pointer(rect));
    QPen line(Theme::onAccent, 0.05 * s, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    line.setMiterLimit(10);
    painter.setPen(line);
    // Without this the brush left from the pointer would fill the area between the curve and its
    // chord.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(GlyphShapes::velmorLine(rect));
    // The line's pen has to go again, or it would widen the end dot by half the line width on
    // every side.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::onAccent);
    painter.drawPath(GlyphShapes::velmorEnd(rect));
    painter.restore();
}

QIcon velmorIcon() {
    QIcon icon;
    // Each size is drawn from the shapes rather than scaled from one bitmap, so line widths stay
    // in proportion: 0.8 at side 16, 6.4 at side 128.
    for (int side : {16, 22, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(side, side);
        // A new pixmap has undefined contents, which would show outside the tile's rounded
        // corners.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintVelmorMark(painter, QRectF(0, 0, side, side));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

GlyphWidget::GlyphWidget(int width, int height, QWidget* parent) : QWidget(parent) {
    // The size is fixed because some subclasses paint at fixed coordinates, such as the centre
    // disc of ChoiceGlyph.
    setFixedSize(width, height);
    setAttribute(Qt::WA_TranslucentBackground);
}

VelmorMark::VelmorMark(int size, QWidget* parent) : GlyphWidget(size, size, parent) {}

void VelmorMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintVelmorMark(painter, QRectF(rect()));
}

namespace {

// A new painter has no brush, so the open path is stroked and not filled. The line reaches 1 to
// each side of the path, so shapes need that much room inside the widget.
void strokeGlyph(QWidget* widget, const QPainterPath& path, const QColor& colour) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
}

// A ring drawn inside the edge of `rect` with a line of `width`.
void ring(QPainter& painter, const QRectF& rect, double width, QColor colour, double opacity) {
    if (opacity <= 0) return;
    // Replaces whatever alpha the colour had. The colour is passed by value, so the theme's own
    // constant is untouched.
    colour.setAlphaF(static_cast<float>(opacity));
    painter.setPen(QPen(colour, width));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its outline, so half its width would fall outside. With a width of 1.5
    // in an 8 by 8 area, the ellipse runs from 0.75 to 7.25 and the line's outer edge meets 0 and
    // 8.
    const double inset = width / 2;
    painter.drawEllipse(rect.adjusted(inset, inset, -inset, -inset));
}

// Needs no inset as the ring does: there is no pen, so the fill ends exactly at the edge of
// `rect`.
void disc(QPainter& painter, const QRectF& rect, QColor colour, double opacity) {
    if (opacity <= 0) return;
    colour.setAlphaF(static_cast<float>(opacity));
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(rect);
}

}  // namespace

CheckGlyph::CheckGlyph(QWidget* parent) : GlyphWidget(16, 16, parent) {}

void CheckGlyph::paintEvent(QPaintEvent*) {
    strokeGlyph(this, GlyphShapes::check(QRectF(rect())), Theme::accent);
}

BackGlyph::BackGlyph(QWidget* parent) : GlyphWidget(16, 16, parent) {}

void BackGlyph::paintEvent(QPaintEvent*) {
    strokeGlyph(this, GlyphShapes::back(QRectF(rect())), Theme::text);
}

// The level starts at the value for the initial state, so the first paint needs no fade.
StatusDot::StatusDot(bool isOn, QWidget* parent)
    : GlyphWidget(8, 8, parent), on_(isOn), level_(this, isOn ? 1 : 0, [this](double) { update(); }) {}

void StatusDot::setOn(bool on) {
    // The boolean changes at once, so isOn() gives the new state even while the painted level is
    // still on its way.
    on_ = on;
    level_.setTarget(on ? 1 : 0);
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(rect());
    // The two opacities add up to 1: at level 0.25 the disc has 0.25 and the ring 0.75. At either
    // end the one with opacity 0 is skipped.
    disc(painter, area, Theme::accent, level_.value());
    ring(painter, area, 1.5, Theme::textMuted, 1 - level_.value());
}

ChoiceGlyph::ChoiceGlyph(bool isSelected, QWidget* parent)
    : GlyphWidget(18, 18, parent),
      selected_(isSelected),
      level_(this, isSelected ? 1 : 0, [this](double) { update(); }) {}

void ChoiceGlyph::setSelected(bool selected) {
    selected_ = selected;
    level_.setTarget(selected ? 1 : 0);
}

void ChoiceGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(rect());
    const double level = level_.value();
    // The ring stays fully opaque and only its colour follows the level; the centre disc is what
    // fades in and out.
    ring(painter, area, 1.5, Theme::blend(Theme::accent, Theme::textMuted, level), 1);
    // Centred for the fixed size of 18: 5 before the disc, 8 across it, 5 after.
    disc(painter, QRectF(5, 5, 8, 8), Theme::accent, level);
}

AttentionGlyph::AttentionGlyph(QWidget* parent) : GlyphWidget(14, 14, parent) {}

void AttentionGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(rect());
    ring(painter, area, 1.5, Theme::accent, 1);
    // A bar over a dot, centred together with 1.5 between them.
    constexpr double barWidth = 1.75, barHeight = 5, gap = 1.5, dot = 1.9;
    // The mark is 5 + 1.5 + 1.9 = 8.4 high, so in the 14 high widget the bar starts at 2.8 and the
    // dot ends at 11.2.
    const double top = area.center().y() - (barHeight + gap + dot) / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::accent);
    painter.drawRoundedRect(QRectF(area.center().x() - barWidth / 2, top, barWidth, barHeight), barWidth / 2,
                            barWidth / 2);
    painter.drawEllipse(QRectF(area.center().x() - dot / 2, top + barHeight + gap, dot, dot));
}

// The motion setting is read once, here. Exactly one of `still_` and `turning_` is set afterwards,
// and the other methods test these pointers instead of asking again.
CheckingGlyph::CheckingGlyph(QWidget* parent) : GlyphWidget(12, 12, parent) {
    if (reduceMotion()) {
        still_ = new StatusDot(false, this);
        still_->move((width() - still_->width()) / 2, (height() - still_->height()) / 2);
        return;
    }
    turning_ = new QVariantAnimation(this);
    turning_->setStartValue(0.0);
    turning_->setEndValue(1.0);
    turning_->setDuration(turnMilliseconds);
    // Loops until stopped, which hideEvent does, so a hidden glyph causes no repaints.
    turning_->setLoopCount(-1);
    turning_->setEasingCurve(QEasingCurve::Linear);
    connect(turning_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        turn_ = value.toDouble();
        update();
    });
}

bool CheckingGlyph::isTurning() const {
    return turning_ && turning_->state() == QAbstractAnimation::Running;
}

void CheckingGlyph::showEvent(QShowEvent*) {
    if (turning_ && !isTurning()) turning_->start();
}

void CheckingGlyph::hideEvent(QHideEvent*) {
    if (turning_) turning_->stop();
    // Reset after the stop, so that the next show begins with the arc at the top.
    turn_ = 0;
}

void CheckingGlyph::paintEvent(QPaintEvent*) {
    // The still dot is a child widget and paints itself.
    if (still_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half the line width of 2, to keep the ring within the widget.
    const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Theme::line, 2, Qt::SolidLine, Qt::FlatCap));
    painter.drawEllipse(circle);
    // Qt's angles run anticlockwise from three o'clock in sixteenths of a degree: the arc starts at the top
    // and runs clockwise over 0.28 of the circle, the whole turned clockwise by `turn_`.
    painter.setPen(QPen(Theme::accent, 2, Qt::SolidLine, Qt::RoundCap));
    // At turn 0 this is 90 * 16 = 1440, the top; at turn 0.25 it is 0, three o'clock, a quarter
    // turn clockwise. The span below rounds to -1613, and its minus sign makes the arc run
    // clockwise.
    const int start = static_cast<int>(std::lround((90.0 - turn_ * 360.0) * 16));
    const int span = static_cast<int>(std::lround(-0.28 * 360.0 * 16));
    painter.drawArc(circle, start, span);
}

}  // namespace velmor::hostui
