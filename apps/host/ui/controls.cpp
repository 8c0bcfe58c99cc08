/*
 * Supplies the look and behaviour the host's windows share: themed labels, buttons and rows, plus
 * helpers for scrolling, placement, focus and fading. The animated controls keep a value that is
 * given a target on input; its steps call update(), and paintEvent draws from the current value.
 * FitsOrScrolls measures its content and turns the result into its own size limits, repeating this
 * when the content, the widget below or the width changes. frameWindow() joins that frame with a
 * footer, close keys and keepOnScreen(), and bringToFront() then shows the window.
 */
#include "apps/host/ui/controls.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <QEnterEvent>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "apps/host/ui/glyphs.hpp"

namespace velmor::hostui {

// Qt widgets take their text colour from different palette roles, such as WindowText for labels
// and ButtonText for buttons, so one call sets all three and suits either.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

namespace {

void styleLabel(QLabel* label, const QFont& font, const QColor& colour, bool wraps) {
    label->setFont(font);
    // Without this QLabel guesses the format, and a text that looks like markup would be rendered
    // instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    setTextColour(label, colour);
    if (wraps) {
        label->setWordWrap(true);
        // Keeps the height-for-width that word wrapping gave it: without it a row holding the label is laid
        // out as if it had no height.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        policy.setHeightForWidth(true);
        label->setSizePolicy(policy);
    }
}

}  // namespace

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& colour, bool wraps, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    styleLabel(label, font, colour, wraps);
    return label;
}

SelectableLabel::SelectableLabel(const QString& text, const QFont& font, const QColor& colour, bool wraps,
                                 QWidget* parent)
    : QLabel(text, parent) {
    styleLabel(this, font, colour, wraps);
    // Selecting by keyboard needs the focus, which is why paintEvent() draws a ring on a label.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Room for the mark around the text.
    setContentsMargins(4, 2, 4, 2);
}

void SelectableLabel::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!hasFocus()) return;
    QRect area = contentsRect();
    // An unwrapped text gets a ring around its words, placed where the alignment puts them; a
    // wrapped one gets the whole contents area. The ring is then widened by the 4 and 2 px margins
    // set in the constructor and cut to the widget.
    if (!wordWrap()) {
        const QFontMetrics metrics(font());
        area = QStyle::alignedRect(layoutDirection(), alignment(),
                                   QSize(metrics.horizontalAdvance(text()), metrics.height()), area);
    }
    QPainter painter(this);
    paintFocusRing(painter, QRectF(area.adjusted(-4, -2, 4, 2).intersected(rect())), 4);
}

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
    : QLabel(parent) {
    setFont(font);
    setTextFormat(Qt::PlainText);
    setTextColour(this, colour);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
    // The second test lets a call through while nothing is shown yet, such as a first call with an
    // empty text, which equals the initial full_.
    if (text == full_ && !this->text().isEmpty()) return;
    full_ = text;
    setAccessibleName(text);
    updateGeometry();
    elide();
}

// Measures the full text, not the shown one; otherwise a label once cut short would not ask for
// its room back.
QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(full_) + 1, metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    // A short text asks for just its own width; a longer one may shrink to about four letters and
    // the ellipsis.
    return {std::min(metrics.horizontalAdvance(full_) + 1, metrics.horizontalAdvance(QStringLiteral("Wwww\u2026"))),
            metrics.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    // The width is raised to at least 1, since a label may be elided before it has been given a
    // size.
    const QString shown = QFontMetrics(font()).elidedText(full_, Qt::ElideRight, std::max(width(), 1));
    setToolTip(shown == full_ ? QString() : full_);
    // setText() asks for a new layout, which may resize the label and come back here, so an
    // unchanged text is not set again.
    if (shown != text()) setText(shown);
}

// Draws the ring wholly inside `area`. A 2 px pen covers 1 px on either side of its path, so the
// path is moved in by 1 and the radius reduced to match: 12 becomes 11. The opacity is reset so
// that the ring stays full on a button drawn faded, and the caller's painter settings are
// restored.
void paintFocusRing(QPainter& painter, const QRectF& area, double radius, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, 2));
    painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), std::max(radius - 1, 0.0), std::max(radius - 1, 0.0));
    painter.restore();
}

QVBoxLayout* makeStack(QWidget* owner, int spacing) {
    auto* stack = new QVBoxLayout(owner);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    return stack;
}

// Opens a painter of its own on the widget, so call it from that widget's paintEvent() while no
// other painter is active there.
void paintPanel(QWidget* widget, const QColor& colour) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(widget->rect()), 12, 12);
}

// Deletion waits for the event loop, so a widget can be discarded from a handler of its own
// signal. Until then it is hidden and out of the layout, and takes no room.
void discardLater(QLayout* layout, QWidget* widget) {
    layout->removeWidget(widget);
    widget->hide();
    widget->deleteLater();
}

void fillWithSurface(QWidget* window) {
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Theme::surface);
    palette.setColor(QPalette::WindowText, Theme::text);
    window->setPalette(palette);
}

QColor scrollHandleColour() {
    return Theme::blend(Theme::textMuted, Theme::surface, 0.8);
}

// The 12 px bar less 3 px on each side leaves a handle 6 px wide, which the 3 px radius gives
// round ends. Setting the arrow buttons' height to 0 takes them away.
void themeScrollBar(QScrollBar* bar) {
    const QString handle = scrollHandleColour().name();
    const QString active = Theme::textMuted.name();
    const QString track = Theme::surface.name();
    bar->setStyleSheet(QStringLiteral("QScrollBar:vertical { background: %1; width: 12px; margin: 0; border: none; }"
                                      "QScrollBar::handle:vertical { background: %2; min-height: 32px; "
                                      "border-radius: 3px; margin: 2px 3px; }"
                                      "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed "
                                      "{ background: %3; }"
                                      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical "
                                      "{ height: 0; border: none; background: none; }"
                                      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical "
                                      "{ background: none; }")
                           .arg(track, handle, active));
}

// An explicit `room` is used as it stands, without the margin. Otherwise the limit comes from the
// screen: 1080 usable px with a margin of 48 give 1032, and a very low screen still gives 100. The
// last figure serves when there is no screen to ask.
int FitsOrScrolls::limit(std::optional<int> room, const QWidget* on, int margin) {
    if (room) return *room;
    const QScreen* screen = on ? on->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) return std::max(screen->availableGeometry().height() - margin, 100);
    return 760;
}

FitsOrScrolls::FitsOrScrolls(QWidget* content, std::optional<int> room, QWidget* parent)
    : QWidget(parent), content_(content), scroll_(new QScrollArea), room_(room) {
    auto* stack = makeStack(this, 0);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFocusPolicy(Qt::NoFocus);
    themeScrollBar(scroll_->verticalScrollBar());
    scroll_->setWidget(content_);
    // QScrollArea::setWidget() turns the content's background filling on, so both fills are
    // switched off after it, letting the window's own surface show through.
    scroll_->viewport()->setAutoFillBackground(false);
    content_->setAutoFillBackground(false);
    content_->installEventFilter(this);
    stack->addWidget(scroll_);
    fit();
}

void FitsOrScrolls::setMargin(int margin) {
    margin_ = margin;
    fit();
}

// When set, the content decides the width and fit() fixes it; otherwise the surrounding layout
// decides and the content reflows to it.
void FitsOrScrolls::setFollowsWidth(bool follows) {
    followsWidth_ = follows;
    fit();
}

void FitsOrScrolls::setBelow(QWidget* below) {
    below_ = below;
    // Watched as the content is, because a footer that grows leaves less height for the scrolling
    // part.
    below_->installEventFilter(this);
    fit();
}

int FitsOrScrolls::belowHeight(int width) const {
    // isHidden() rather than !isVisible(): before the window is shown the footer is not visible,
    // yet it needs its room counted.
    if (!below_ || below_->isHidden()) return 0;
    return below_->hasHeightForWidth() ? below_->heightForWidth(width) : below_->sizeHint().height();
}

bool FitsOrScrolls::event(QEvent* event) {
    // A size worked out before showing may rest on another screen or on a width not yet assigned.
    if (event->type() == QEvent::Show) fit();
    // A new width reflows the content's texts.
    if (event->type() == QEvent::Resize && !followsWidth_ &&
        static_cast<QResizeEvent*>(event)->oldSize().width() != width()) {
        queueFit();
    }
    return QWidget::event(event);
}

bool FitsOrScrolls::eventFilter(QObject* watched, QEvent* event) {
    // The content's layout changed (a card came or went, a text grew).
    if ((watched == content_ || watched == below_) && event->type() == QEvent::LayoutRequest) queueFit();
    return QWidget::eventFilter(watched, event);
}

// Fits once the events under way are done, so that several changes fit once.
void FitsOrScrolls::queueFit() {
    // Further requests are dropped until the queued one has run. The flag is cleared before fit(),
    // so a change that fit() brings about can queue another pass.
    if (fitQueued_) return;
    fitQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        fitQueued_ = false;
        fit();
    });
}

QSize FitsOrScrolls::sizeHint() const {
    // Reads back the minimum sizes that fit() has set, so the hint is right once fit() has run;
    // the constructor sees to the first time.
    return {followsWidth_ ? minimumWidth() : content_->sizeHint().width(), minimumHeight()};
}

int FitsOrScrolls::wantedHeight(int width) const {
    const int ideal =
        content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
    // The content's ideal height can be lower than a minimum it insists on, so the largest of the
    // three wins.
    return std::max({ideal, content_->minimumSizeHint().height(), content_->minimumHeight()});
}

// Measures the content at its width, compares that with the height available and sets the size
// limits and the scroll bar to match. The old minimum size and scroll state are kept first, so
// that the end can tell whether anything changed.
void FitsOrScrolls::fit() {
    const QSize least = minimumSize();
    const bool scrolledBefore = scrolls_;
    const int bar = scroll_->verticalScrollBar()->sizeHint().width();
    int width = 0;
    if (followsWidth_) {
        width = std::max({content_->sizeHint().width(), content_->minimumSizeHint().width(), content_->minimumWidth()});
        // The content's maximum width wins over its hint and its minimum.
        width = std::min(width, content_->maximumWidth());
    } else {
        // Until a widget has been given a size, width() is a Qt default that says nothing about
        // the layout, so the content's hint stands in.
        width = testAttribute(Qt::WA_Resized) && this->width() > 0 ? this->width() : content_->sizeHint().width();
    }
    // The footer's height comes off the limit before the floor of 100 px is applied.
    limit_ = std::max(limit(room_, this, margin_) - belowHeight(width), 100);
    int wanted = wantedHeight(width);
    scrolls_ = wanted > limit_;
    // With the scroll bar the content is narrower, and may be taller.
    if (scrolls_ && !followsWidth_) wanted = wantedHeight(width - bar);
    scroll_->setVerticalScrollBarPolicy(scrolls_ ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    // Here the bar is added beside the content, whose width stays the same, and so the height
    // needs no second measuring.
    if (followsWidth_) setFixedWidth(width + (scrolls_ ? bar : 0));
    setMaximumHeight(limit_);
    // With a limit of 1032, content of 500 px gets a minimum of 500, and content of 1200 px gets
    // 1032 and scrolls.
    setMinimumHeight(std::min(wanted, limit_));
    updateGeometry();
    // Reports real changes alone, so a pass that alters nothing does not make the window check its
    // place again.
    if (fitted && (minimumSize() != least || scrolls_ != scrolledBefore)) fitted();
}

void frameWindow(QWidget* window, const QString& title, QWidget* content, QWidget* footer) {
    // CustomizeWindowHint drops the default decorations, so the title and the close button have to
    // be asked for by name.
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint);
    window->setWindowTitle(title);
    window->setWindowIcon(velmorIcon());
    // The window deletes itself after closing, so a holder needs a guarded pointer such as
    // QPointer.
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto* stack = makeStack(window, 0);
    // Ties the window to its layout's size hint: it grows and shrinks with the content and cannot
    // be resized by hand.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    auto* frame = new FitsOrScrolls(content);
    // Room for the title bar and a little air.
    frame->setMargin(48);
    frame->setFollowsWidth(true);
    frame->fitted = [window] {
        // Delayed by one turn of the event loop so that the layout can apply the new size first.
        // With the window as context, the call is dropped if the window goes.
        if (window->isVisible()) QTimer::singleShot(0, window, [window] { keepOnScreen(window); });
    };
    stack->addWidget(frame);
    if (footer) {
        frame->setBelow(footer);
        stack->addWidget(footer);
    }
    addCloseKeys(window);
}

void addCloseKeys(QWidget* window) {
    for (const auto& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, window);
        shortcut->setContext(Qt::WindowShortcut);
        // Goes through close(), so the window's closeEvent() runs just as with the title bar's
        // button.
        QObject::connect(shortcut, &QShortcut::activated, window, [window] { window->close(); });
    }
}

// Moves the focus by place on screen instead of Qt's tab chain: by top edge first, then by left
// edge, wrapping at both ends. Returns false when nothing can take the focus.
bool focusInReadingOrder(QWidget* window, bool next) {
    std::vector<QWidget*> stops;
    for (auto* widget : window->findChildren<QWidget*>()) {
        // isVisibleTo() asks whether the widget would show along with the window, so this also
        // works before the window is shown.
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(window) && widget->isEnabled())
            stops.push_back(widget);
    }
    if (stops.empty()) return false;
    auto place = [window](const QWidget* widget) {
        const QPoint at = widget->mapTo(window, QPoint(0, 0));
        return std::pair(at.y(), at.x());
    };
    std::stable_sort(stops.begin(), stops.end(), [&](auto* a, auto* b) { return place(a) < place(b); });
    const auto current = std::find(stops.begin(), stops.end(), window->focusWidget());
    std::size_t index = 0;
    if (current != stops.end()) {
        const auto at = static_cast<std::size_t>(current - stops.begin());
        // Adding the size before subtracting keeps the unsigned index from going below zero: from
        // 0 of 3 backwards, (0 + 3 - 1) % 3 is 2.
        index = next ? (at + 1) % stops.size() : (at + stops.size() - 1) % stops.size();
    } else if (!next) {
        index = stops.size() - 1;
    }
    QWidget* chosen = stops[index];
    chosen->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Goes up through the parents, as a scroll area may itself lie inside another.
    for (auto* holder = chosen->parentWidget(); holder; holder = holder->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(holder)) area->ensureWidgetVisible(chosen);
    }
    return true;
}

void keepOnScreen(QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    // The frame the window manager adds (none before the window is shown, or without a window manager).
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    // resize() takes the size without the frame while move() places the frame, so the frame's
    // share is worked out and counted separately.
    const int extraWidth = std::max(frame.width() - inner.width(), 0);
    const int extraHeight = std::max(frame.height() - inner.height(), 0);
    const int titleHeight = std::max(inner.top() - frame.top(), 0);
    const int width = std::min(inner.width(), room.width() - extraWidth);
    const int height = std::min(inner.height(), room.height() - extraHeight);
    if (width != inner.width() || height != inner.height()) window->resize(width, height);
    // QRect::right() is the last pixel inside, hence the + 1: on a room from 0 to 1919, a 440 px
    // window without a frame can start at 1480 at most. The inner max keeps the upper bound from
    // falling below the lower, which std::clamp requires.
    const int x = std::clamp(frame.left(), room.left(), std::max(room.left(), room.right() + 1 - width - extraWidth));
    const int y = std::clamp(frame.top(), room.top(), std::max(room.top(), room.bottom() + 1 - height - extraHeight));
    if (x != frame.left() || y != frame.top()) window->move(x, y);
    (void)titleHeight;
}

void bringToFront(QWidget* window, bool fresh) {
    // Sizing and centring are for a new window; one already open stays where the owner put it.
    if (fresh) {
        // A window given a size of its own keeps it; the others take their content's.
        if (!window->testAttribute(Qt::WA_Resized)) window->adjustSize();
        const QScreen* screen = window->screen();
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect room = screen->availableGeometry();
            window->move(room.center() - QPoint(window->width() / 2, window->height() / 2));
        }
        keepOnScreen(window);
    }
    window->show();
    window->raise();
    window->activateWindow();
    // The window manager's frame is known once the window is on screen.
    if (fresh) QTimer::singleShot(0, window, [window] { keepOnScreen(window); });
}

void fadeIn(QWidget* widget) {
    // With reduced motion or a window not on screen the widget simply stays as drawn, without an
    // effect.
    if (reduceMotion() || !widget->window()->isVisible()) return;
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0);
    // The widget takes ownership of the effect and deletes the one it had before.
    widget->setGraphicsEffect(effect);
    auto* fade = new QVariantAnimation(widget);
    fade->setDuration(static_cast<int>(stateDuration.count()));
    fade->setEasingCurve(stateEasing);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    // The effect is the context here, so the connection ends when the effect is deleted and the
    // lambda cannot reach a stale pointer.
    QObject::connect(fade, &QVariantAnimation::valueChanged, effect,
                     [effect](const QVariant& v) { effect->setOpacity(v.toDouble()); });
    // Taking the effect off at the end lets the widget paint directly again.
    QObject::connect(fade, &QVariantAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

ThemedButton::ThemedButton(Kind kind, const QString& text, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), pressed_(this, 0, [this](double) { update(); }) {
    setText(text);
    setFont(kind == Kind::primary ? Theme::primaryButton() : Theme::secondaryButton());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    if (kind == Kind::primary) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // QAbstractButton also emits released when the pointer is dragged off a held button, so the
    // pressed look fades then too.
    connect(this, &QAbstractButton::pressed, this, [this] { follow(); });
    connect(this, &QAbstractButton::released, this, [this] { follow(); });
}

void ThemedButton::follow() {
    pressed_.setTarget(isDown() ? 1 : 0);
}

void ThemedButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QAbstractButton::changeEvent(event);
}

QSize ThemedButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // The 24 px are 12 on each side of the text. A primary button stretches beyond this width, as
    // its size policy is Expanding.
    if (kind_ == Kind::primary) return {metrics.horizontalAdvance(text()) + 24, 44};
    return {metrics.horizontalAdvance(text()) + 24, 32};
}

double ThemedButton::drawnOpacity() const {
    if (!isEnabled()) return 0.45;
    const double pressedOpacity = kind_ == Kind::primary ? 0.82 : 0.7;
    // Runs from 1 at rest to the pressed opacity: halfway down, a primary button is drawn at 1 -
    // 0.18 * 0.5 = 0.91. A disabled button has a fixed opacity and ignores the animation.
    return 1 + (pressedOpacity - 1) * pressed_.value();
}

void ThemedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(drawnOpacity());
    QRectF area(rect());
    if (kind_ == Kind::primary && isEnabled() && !reduceMotion()) {
        const double scale = 1 - 0.015 * pressed_.value();
        // Scaling works from the origin, so the centre is moved there and back to shrink the
        // button evenly. Fully pressed the scale is 0.985: 400 px are drawn as 394.
        painter.translate(area.center());
        painter.scale(scale, scale);
        painter.translate(-area.center());
    }
    const bool primary = kind_ == Kind::primary;
    const bool filled = kind_ != Kind::secondary;
    const double radius = primary ? 12 : 8;
    const QColor label = primary ? Theme::onAccent : kind_ == Kind::destructive ? QColor(Qt::white) : Theme::text;
    painter.setPen(Qt::NoPen);
    painter.setBrush(primary ? Theme::accent : kind_ == Kind::destructive ? Theme::danger : Theme::control);
    painter.drawRoundedRect(area, radius, radius);
    painter.setPen(label);
    painter.setFont(font());
    painter.drawText(area, Qt::AlignCenter, text());
    // On a coloured fill the ring is drawn in the colour of the label, a little inside the edge.
    if (hasFocus()) {
        paintFocusRing(painter, filled ? area.adjusted(2, 2, -2, -2) : area, filled ? radius - 2 : radius,
                       filled ? label : Theme::accent);
    }
}

MenuRow::MenuRow(const QString& title, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), highlight_(this, 0, [this](double) { update(); }) {
    setText(title);
    setFont(Theme::row());
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
    // The action is called without a test, so it must not be empty.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

void MenuRow::setValue(std::optional<QString> value) {
    if (value == value_) return;
    value_ = std::move(value);
    // The value goes into the description, so the accessible name stays the title while the value
    // changes.
    setAccessibleDescription(value_.value_or(QString()));
    updateGeometry();
    update();
}

void MenuRow::setMarker(std::optional<QString> marker) {
    if (marker == marker_) return;
    marker_ = std::move(marker);
    update();
}

QSize MenuRow::sizeHint() const {
    const QFontMetrics metrics(font());
    // The 20 px are the 10 px insets used in paintEvent(). A title of 80 px with a marker and a
    // value of 50 px gives 20 + 80 + 12 + 56 = 168.
    int width = 20 + metrics.horizontalAdvance(text());
    if (marker_) width += 6 + 6;
    if (value_) width += 6 + metrics.horizontalAdvance(*value_);
    return {width, 36};
}

void MenuRow::enterEvent(QEnterEvent*) {
    hovered_ = true;
    highlight_.setTarget(1);
}

void MenuRow::leaveEvent(QEvent*) {
    hovered_ = false;
    highlight_.setTarget(0);
}

void MenuRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (highlight_.value() > 0) {
        QColor fill = Theme::control;
        // The highlight's value serves as the fill's opacity, so the background fades with the
        // pointer's coming and going.
        fill.setAlphaF(static_cast<float>(highlight_.value()));
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    const QFontMetrics metrics(font());
    const int spacing = 6;
    QRect area = rect().adjusted(10, 0, -10, 0);
    painter.setFont(font());
    painter.setPen(Theme::text);
    const int titleWidth = metrics.horizontalAdvance(text());
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, text());
    if (marker_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::accent);
        painter.drawEllipse(QRectF(area.left() + titleWidth + spacing, area.center().y() - 2.5, 6, 6));
    }
    if (value_) {
        painter.setPen(Theme::textMuted);
        painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, *value_);
    }
    if (hasFocus()) paintFocusRing(painter, QRectF(rect()), 8);
}

SwitchToggle::SwitchToggle(QWidget* parent)
    : QAbstractButton(parent), position_(this, 0, [this](double) { update(); }) {
    setFixedSize(44, 26);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleDescription(QStringLiteral("switch"));
    connect(this, &QAbstractButton::clicked, this, [this] {
        // A click asks for the opposite state and changes nothing here. The switch moves when its
        // owner answers with setOn(), so a refused request leaves it in place.
        if (requested) requested(!on_);
    });
}

void SwitchToggle::setOn(bool on) {
    on_ = on;
    position_.setTarget(on ? 1 : 0);
}

double SwitchToggle::knobX() const {
    // The knob travels 18 px, from 3 to 21. Being 20 px wide it ends at 41, which leaves the same
    // 3 px gap in the 44 px track.
    return 3 + (44 - 26) * position_.value();
}

void SwitchToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double level = position_.value();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::blend(Theme::accent, Theme::control, level));
    painter.drawRoundedRect(QRectF(0, 0, 44, 26), 13, 13);
    painter.setBrush(Theme::blend(Theme::onAccent, Theme::textMuted, level));
    painter.drawEllipse(QRectF(knobX(), 3, 20, 20));
    // The track may be the accent colour itself.
    if (hasFocus()) paintFocusRing(painter, QRectF(0, 0, 44, 26), 13, Theme::text);
}

ToggleText::ToggleText(const QString& title, std::optional<QString> caption, QWidget* parent)
    : QWidget(parent) {
    auto* stack = makeStack(this, 2);
    title_ = makeLabel(title, Theme::row(), Theme::text, true);
    caption_ = makeLabel(QString(), Theme::caption(), Theme::textMuted, true);
    stack->addWidget(title_);
    stack->addWidget(caption_);
    setCaption(std::move(caption));
}

void ToggleText::setCaption(std::optional<QString> caption) {
    caption_->setText(caption.value_or(QString()));
    // No caption hides the label, while an empty one leaves it shown; caption() relies on this to
    // tell the two apart.
    caption_->setVisible(caption.has_value());
}

QString ToggleText::title() const {
    return title_->text();
}

std::optional<QString> ToggleText::caption() const {
    // Asks whether the label itself was hidden, so the answer is also right before the window is
    // shown.
    if (caption_->isHidden()) return std::nullopt;
    return caption_->text();
}

LabeledSwitch::LabeledSwitch(QWidget* label, std::function<void(bool)> changed, QWidget* parent)
    : QWidget(parent), label_(label), toggle_(new SwitchToggle) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(label_, 1);
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    toggle_->requested = std::move(changed);
    // The switch has no text of its own, so it takes the title as its accessible name, once, at
    // construction. Another kind of label leaves the name unset.
    if (auto* text = dynamic_cast<ToggleText*>(label)) toggle_->setAccessibleName(text->title());
}

SectionLabel::SectionLabel(const QString& text, QWidget* parent) : QLabel(text.toUpper(), parent) {
    setFont(Theme::sectionLabel());
    setTextFormat(Qt::PlainText);
    setTextColour(this, Theme::textMuted);
    // Keeps the text as given for assistive tools, while the label shows it in capitals.
    setAccessibleName(text);
}

Hairline::Hairline(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Hairline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::line);
}

Card::Card(QWidget* parent) : QWidget(parent) {
    stack_ = makeStack(this, 0);
    // No space above or below: vertical padding is left to what is put in the stack.
    stack_->setContentsMargins(14, 0, 14, 0);
}

void Card::paintEvent(QPaintEvent*) {
    paintPanel(this);
}

namespace {

// The back button: the chevron on a 32 px grey square.
class BackButton final : public QAbstractButton {
  public:
    explicit BackButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setFixedSize(32, 32);
        setAccessibleName(QStringLiteral("Back"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        auto* glyph = new BackGlyph(this);
        glyph->move(8, 8);
        // Lets clicks on the glyph go through to the button beneath it.
        glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::control);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
        if (hasFocus()) paintFocusRing(painter, QRectF(rect()), 8);
    }
};

}  // namespace

SubScreenHeader::SubScreenHeader(const QString& title, std::function<void()> back, QWidget* parent)
    : QWidget(parent), back_(new BackButton) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(back_);
    row->addWidget(makeLabel(title, Theme::title(), Theme::text));
    row->addStretch(1);
    // `back` is called without a test, so it must not be empty.
    connect(back_, &QAbstractButton::clicked, this, [back = std::move(back)] { back(); });
}

}  // namespace velmor::hostui
