#pragma once
// The product mark and the small glyphs, drawn from vector shapes in the theme's colours. Every glyph is
// decoration: the widget showing it carries the words.

#include <QIcon>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include "apps/host/ui/theme.hpp"

class QPainter;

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

}  // namespace velmor::hostui
