#include "apps/host/ui/controls.hpp"

#include <QEnterEvent>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "apps/host/ui/glyphs.hpp"

namespace velmor::hostui {

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& colour, bool wraps, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    setTextColour(label, colour);
    if (wraps) {
        label->setWordWrap(true);
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    }
    return label;
}

QVBoxLayout* makeStack(QWidget* owner, int spacing) {
    auto* stack = new QVBoxLayout(owner);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    return stack;
}

void paintPanel(QWidget* widget, const QColor& colour) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(widget->rect()), 12, 12);
}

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

void frameWindow(QWidget* window, const QString& title, QWidget* content) {
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint);
    window->setWindowTitle(title);
    window->setWindowIcon(velmorIcon());
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto* stack = makeStack(window, 0);
    stack->setSizeConstraint(QLayout::SetFixedSize);
    stack->addWidget(content);
}

void bringToFront(QWidget* window, bool fresh) {
    if (fresh) {
        window->adjustSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect room = screen->availableGeometry();
            window->move(room.center() - QPoint(window->width() / 2, window->height() / 2));
        }
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void fadeIn(QWidget* widget) {
    if (reduceMotion() || !widget->window()->isVisible()) return;
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0);
    widget->setGraphicsEffect(effect);
    auto* fade = new QVariantAnimation(widget);
    fade->setDuration(static_cast<int>(stateDuration.count()));
    fade->setEasingCurve(stateEasing);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    QObject::connect(fade, &QVariantAnimation::valueChanged, effect,
                     [effect](const QVariant& v) { effect->setOpacity(v.toDouble()); });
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
    if (kind_ == Kind::primary) return {metrics.horizontalAdvance(text()) + 24, 44};
    return {metrics.horizontalAdvance(text()) + 24, 32};
}

double ThemedButton::drawnOpacity() const {
    if (!isEnabled()) return 0.45;
    const double pressedOpacity = kind_ == Kind::primary ? 0.82 : 0.7;
    return 1 + (pressedOpacity - 1) * pressed_.value();
}

void ThemedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(drawnOpacity());
    QRectF area(rect());
    if (kind_ == Kind::primary && isEnabled() && !reduceMotion()) {
        const double scale = 1 - 0.015 * pressed_.value();
        painter.translate(area.center());
        painter.scale(scale, scale);
        painter.translate(-area.center());
    }
    const bool primary = kind_ == Kind::primary;
    const double radius = primary ? 12 : 8;
    painter.setPen(Qt::NoPen);
    painter.setBrush(primary ? Theme::accent : Theme::control);
    painter.drawRoundedRect(area, radius, radius);
    painter.setPen(primary ? Theme::onAccent : Theme::text);
    painter.setFont(font());
    painter.drawText(area, Qt::AlignCenter, text());
    if (hasFocus() && !primary) {
        QColor ring = Theme::accent;
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    }
}

MenuRow::MenuRow(const QString& title, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), highlight_(this, 0, [this](double) { update(); }) {
    setText(title);
    setFont(Theme::row());
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

void MenuRow::setValue(std::optional<QString> value) {
    if (value == value_) return;
    value_ = std::move(value);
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
}

SwitchToggle::SwitchToggle(QWidget* parent)
    : QAbstractButton(parent), position_(this, 0, [this](double) { update(); }) {
    setFixedSize(44, 26);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleDescription(QStringLiteral("switch"));
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (requested) requested(!on_);
    });
}

void SwitchToggle::setOn(bool on) {
    on_ = on;
    position_.setTarget(on ? 1 : 0);
}

double SwitchToggle::knobX() const {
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
    caption_->setVisible(caption.has_value());
}

QString ToggleText::title() const {
    return title_->text();
}

std::optional<QString> ToggleText::caption() const {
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
    if (auto* text = dynamic_cast<ToggleText*>(label)) toggle_->setAccessibleName(text->title());
}

SectionLabel::SectionLabel(const QString& text, QWidget* parent) : QLabel(text.toUpper(), parent) {
    setFont(Theme::sectionLabel());
    setTextFormat(Qt::PlainText);
    setTextColour(this, Theme::textMuted);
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
        auto* glyph = new BackGlyph(this);
        glyph->move(8, 8);
        glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::control);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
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
    connect(back_, &QAbstractButton::clicked, this, [back = std::move(back)] { back(); });
}

}  // namespace velmor::hostui
