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
class QPainter;
class QScrollArea;
class QScrollBar;
class QVBoxLayout;

namespace velmor::hostui {

// A label in a theme font and colour; wrapping ones grow to as many lines as they need.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& colour, bool wraps = false,
                  QWidget* parent = nullptr);
void setTextColour(QWidget* widget, const QColor& colour);

// A label whose text the owner can select and copy, with the mouse or the keyboard. Tab reaches it, so it
// draws the focus mark around its text while it has the focus.
class SelectableLabel final : public QLabel {
  public:
    SelectableLabel(const QString& text, const QFont& font, const QColor& colour, bool wraps = false,
                    QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A one-line label that gives up width when its row needs it: the text is cut with an ellipsis, and the
// whole text is its tooltip. A long device name never pushes the buttons beside it off the popover.
class ElidedLabel final : public QLabel {
  public:
    ElidedLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void elide();
    QString full_;
};

// The keyboard focus mark every control draws when it has the focus: a 2 px ring just inside `area`.
void paintFocusRing(QPainter& painter, const QRectF& area, double radius, const QColor& colour = Theme::accent);

// The button looks: the wide accent button of the main action, the small grey one, and the small red one
// of a choice that cannot be undone.
class ThemedButton : public QAbstractButton {
  public:
    enum class Kind { primary, secondary, destructive };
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

class DestructiveButton final : public ThemedButton {
  public:
    explicit DestructiveButton(const QString& text, QWidget* parent = nullptr)
        : ThemedButton(Kind::destructive, text, parent) {}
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

// A vertical scroll bar drawn in the theme: no arrows, on the surface, with a handle that stands out from
// it (at least 3:1) in either palette.
void themeScrollBar(QScrollBar* bar);
// The colour of that handle (darker while pressed or hovered).
QColor scrollHandleColour();

// Shows its content as it is when the content's height fits the limit, else in a vertical scroll area with
// its scroll bar; never taller than the limit. It follows the content's height (and, when told, its width)
// whenever the content's layout changes.
class FitsOrScrolls final : public QWidget {
  public:
    // The limit: `room` when given, else the available height of the screen `on` is shown on (the primary
    // screen when none) less `margin`, else 760.
    static int limit(std::optional<int> room = std::nullopt, const QWidget* on = nullptr, int margin = 40);

    FitsOrScrolls(QWidget* content, std::optional<int> room = std::nullopt, QWidget* parent = nullptr);
    bool scrolls() const { return scrolls_; }
    int heightLimit() const { return limit_; }
    QWidget* content() const { return content_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The room kept free under the screen's available height.
    void setMargin(int margin);
    // Takes the content's own width too (a window's content) rather than the width given to it.
    void setFollowsWidth(bool follows);
    // A widget shown under this one that never scrolls (a window's row of buttons): its height is kept free
    // under the limit too, and it is followed as the content is.
    void setBelow(QWidget* below);
    // Evaluates the rule again (the content or the screen changed).
    void fit();
    // Called after each fit that changed the size.
    std::function<void()> fitted;

    // As tall as the content wants, up to the limit.
    QSize sizeHint() const override;

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    int wantedHeight(int width) const;
    int belowHeight(int width) const;
    void queueFit();

    QWidget* content_;
    QWidget* below_ = nullptr;
    QScrollArea* scroll_;
    std::optional<int> room_;
    int margin_ = 40;
    bool followsWidth_ = false;
    bool fitQueued_ = false;
    int limit_ = 0;
    bool scrolls_ = false;
};

// Makes `window` a top-level window titled `title`, with Velmor's icon and a close button, holding `content`
// at its size, or scrolling it when the screen is shorter; it is deleted once closed. Escape and Ctrl+W
// close it. A `footer` (the window's buttons) stays under the content, always in view: only the content
// scrolls.
void frameWindow(QWidget* window, const QString& title, QWidget* content, QWidget* footer = nullptr);

// Escape and Ctrl+W close the window.
void addCloseKeys(QWidget* window);

// Moves the focus to the next (or previous) control Tab reaches in `window` as a person reads it: from the
// top down, and from the left along a row, whatever order the controls were made in; a control in a scroll
// area is scrolled into view. False when the window has no such control.
bool focusInReadingOrder(QWidget* window, bool next);

// Shows a window in front of the others; a fresh one is first fitted to its content and to the screen's
// available area, and centred in it.
void bringToFront(QWidget* window, bool fresh);

// Moves (and, when it is larger, shrinks) a top-level window so that it lies inside its screen's available
// area, title bar included.
void keepOnScreen(QWidget* window);

// Fades a widget that has just come on screen in over the state animation (at once under reduced motion).
void fadeIn(QWidget* widget);

}  // namespace velmor::hostui
