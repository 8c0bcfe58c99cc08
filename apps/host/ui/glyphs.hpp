#pragma once
// The product mark and the small glyphs, drawn from vector shapes in the theme's colours. Every glyph is
// decoration: the widget showing it carries the words.

#include <QIcon>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include "apps/host/ui/theme.hpp"

class QPainter;
class QVariantAnimation;

namespace velmor::hostui {

// The shapes, each computed from the rectangle it is drawn in.
namespace GlyphShapes {
QPainterPath pointer(const QRectF& rect);
QPainterPath velmorLine(const QRectF& rect);
QPainterPath velmorEnd(const QRectF& rect);
QPainterPath check(const QRectF& rect);
QPainterPath back(const QRectF& rect);
}  // namespace GlyphShapes

// The mark at side `rect.width()`: the accent tile, the pointer, the line and its end dot.
void paintVelmorMark(QPainter& painter, const QRectF& rect);
// The mark as a window and tray icon.
QIcon velmorIcon();

// A fixed-size widget that paints one glyph.
class GlyphWidget : public QWidget {
  public:
    GlyphWidget(int width, int height, QWidget* parent = nullptr);
};

class VelmorMark final : public GlyphWidget {
  public:
    explicit VelmorMark(int size, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

class CheckGlyph final : public GlyphWidget {
  public:
    explicit CheckGlyph(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

class BackGlyph final : public GlyphWidget {
  public:
    explicit BackGlyph(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

// A solid accent dot when on, an empty grey ring when off; the two cross-fade.
class StatusDot final : public GlyphWidget {
  public:
    explicit StatusDot(bool isOn = false, QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return on_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool on_;
    AnimatedValue level_;
};

// A radio-style mark: an accent ring with an accent centre when selected, an empty grey ring when not.
class ChoiceGlyph final : public GlyphWidget {
  public:
    explicit ChoiceGlyph(bool isSelected = false, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool selected_;
    AnimatedValue level_;
};

// An exclamation mark in an accent ring: something needs the owner's attention. It does not move.
class AttentionGlyph final : public GlyphWidget {
  public:
    explicit AttentionGlyph(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

// A check in progress: an accent arc turning once every 0.9 s over a grey ring while on screen. Under
// reduced motion it is a still, empty status dot.
class CheckingGlyph final : public GlyphWidget {
  public:
    static constexpr int turnMilliseconds = 900;

    explicit CheckingGlyph(QWidget* parent = nullptr);
    bool isTurning() const;
    // The arc's turn as drawn now, 0 to 1 from the top.
    double turn() const { return turn_; }
    StatusDot* stillDot() const { return still_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    StatusDot* still_ = nullptr;
    QVariantAnimation* turning_ = nullptr;
    double turn_ = 0;
};

}  // namespace velmor::hostui
