#pragma once
// The shared controls of the popover and the host's windows: two button styles, the menu row, the switch
// with and without its label, the section label, the hairline, the card and the sub-screen header. None of
// them knows the model: values come in through setters, presses go out through signals or closures.

#include <functional>
#include <optional>

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include "apps/host/ui/theme.hpp"

class QBoxLayout;
class QVBoxLayout;

namespace velmor::hostui {

// A label in a theme font and colour; wrapping ones grow to as many lines as they need.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& colour, bool wraps = false,
                  QWidget* parent = nullptr);
void setTextColour(QWidget* widget, const QColor& colour);

// The two button looks: the wide accent button of the main action, and the small grey one.
class ThemedButton : public QAbstractButton {
  public:
    enum class Kind { primary, secondary };
    ThemedButton(Kind kind, const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The opacity the button is drawn at now (disabled, pressed or plain), after its animation.
    double drawnOpacity() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

  private:
    void follow();

    Kind kind_;
    AnimatedValue pressed_;  // 0 released, 1 pressed
};

class PrimaryButton final : public ThemedButton {
  public:
    explicit PrimaryButton(const QString& text, QWidget* parent = nullptr)
        : ThemedButton(Kind::primary, text, parent) {}
};

class SecondaryButton final : public ThemedButton {
  public:
    explicit SecondaryButton(const QString& text, QWidget* parent = nullptr)
        : ThemedButton(Kind::secondary, text, parent) {}
};

// One row of the popover's menu: a title, an optional accent marker dot, and an optional value at the end.
class MenuRow final : public QAbstractButton {
  public:
    MenuRow(const QString& title, std::function<void()> action, QWidget* parent = nullptr);
    void setValue(std::optional<QString> value);
    void setMarker(std::optional<QString> marker);
    const std::optional<QString>& value() const { return value_; }
    const std::optional<QString>& marker() const { return marker_; }
    bool isHovered() const { return hovered_; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    std::optional<QString> value_;
    std::optional<QString> marker_;
    bool hovered_ = false;
    AnimatedValue highlight_;
};

// The on/off switch: a 44 x 26 track with a 20 px knob. It does not flip itself: a press asks for the
// other value through `requested`, and the owner shows what the model then holds with setOn().
class SwitchToggle final : public QAbstractButton {
  public:
    explicit SwitchToggle(QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return on_; }
    std::function<void(bool)> requested;
    // The knob's left edge inside the track as drawn now.
    double knobX() const;

    QSize sizeHint() const override { return {44, 26}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool on_ = false;
    AnimatedValue position_;
};

// A title with an optional caption under it: the label of a switch.
class ToggleText final : public QWidget {
  public:
    ToggleText(const QString& title, std::optional<QString> caption, QWidget* parent = nullptr);
    void setCaption(std::optional<QString> caption);
    QString title() const;
    std::optional<QString> caption() const;

  private:
    QLabel* title_;
    QLabel* caption_;
};

// A switch with its label on the left.
class LabeledSwitch final : public QWidget {
  public:
    LabeledSwitch(QWidget* label, std::function<void(bool)> changed, QWidget* parent = nullptr);
    SwitchToggle* toggle() const { return toggle_; }
    QWidget* label() const { return label_; }
    void setOn(bool on) { toggle_->setOn(on); }

  private:
    QWidget* label_;
    SwitchToggle* toggle_;
};

// A small capitalised heading over a group of rows.
class SectionLabel final : public QLabel {
  public:
    explicit SectionLabel(const QString& text, QWidget* parent = nullptr);
};

// A full-width divider, one pixel high.
class Hairline final : public QWidget {
  public:
    explicit Hairline(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

// A rounded ground-coloured panel holding a vertical stack.
class Card final : public QWidget {
  public:
    explicit Card(QWidget* parent = nullptr);
    QVBoxLayout* stack() const { return stack_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QVBoxLayout* stack_;
};

// The top line of every popover screen but the main one: a back button and the screen's title.
class SubScreenHeader final : public QWidget {
  public:
    SubScreenHeader(const QString& title, std::function<void()> back, QWidget* parent = nullptr);
    QAbstractButton* backButton() const { return back_; }

  private:
    QAbstractButton* back_;
};

// A vertical stack with the given spacing and no margins.
QVBoxLayout* makeStack(QWidget* owner, int spacing);

// Paints the whole widget as a panel with 12 px rounded corners, in the ground colour unless told.
void paintPanel(QWidget* widget, const QColor& colour = Theme::ground);

// Takes a widget out of its layout and off screen, and deletes it once the events under way are done (the
// press that replaces it may still be running in it).
void discardLater(QLayout* layout, QWidget* widget);

// A window's own background: the surface colour, with text in the theme's colour.
void fillWithSurface(QWidget* window);

// Makes `window` a top-level window titled `title`, with Velmor's icon and a close button, holding `content`
// at its size; it is deleted once closed.
void frameWindow(QWidget* window, const QString& title, QWidget* content);

// Shows a window in front of the others; a fresh one is first fitted to its content and centred on the
// primary screen.
void bringToFront(QWidget* window, bool fresh);

// Fades a widget that has just come on screen in over the state animation (at once under reduced motion).
void fadeIn(QWidget* widget);

}  // namespace velmor::hostui
