/*
 * Builds the pages of the setup guide and keeps them in step with the host model. Each step lays
 * out its widgets once in its constructor; refresh then changes texts, marks and visibility from
 * the state it is handed. A switch sends the owner's choice to the model, and its position is set
 * from the model's state at the next refresh. StateCard, a mark beside a line of text, serves the
 * permission, Tailscale and pairing steps. PairStep also follows the scroll area around it to keep
 * the pairing code in view.
 */
#include "apps/host/ui/setup_steps.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "apps/host/ui/pairing_code.hpp"
#include "apps/host/ui/popover_words.hpp"
#include "apps/host/ui/setup_words.hpp"

namespace velmor::hostui {

using hostapp::HostPermission;

namespace {

// Lines under a card's text start where the text does: past the 16 px mark and its 10 px gap.
constexpr int underCardText = 26;

QLabel* detailLabel(const QString& text, const QFont& font, const QColor& colour) {
    auto* label = makeLabel(text, font, colour, true);
    label->setContentsMargins(underCardText, 0, 0, 0);
    return label;
}

}  // namespace

StepText::StepText(const QString& title, const QStringList& paragraphs, QWidget* parent) : QWidget(parent) {
    auto* stack = makeStack(this, 10);
    title_ = makeLabel(title, Theme::title(), Theme::text, true);
    // Tells assistive technology that this label is the page's heading, which its font alone does
    // not.
    title_->setAccessibleDescription(QStringLiteral("heading"));
    stack->addWidget(title_);
    for (const auto& paragraph : paragraphs)
        stack->addWidget(makeLabel(paragraph, Theme::row(), Theme::textSoft, true));
}

// on_ holds the state asked for, level_ the amount drawn, from 0 for off to 1 for on; the callback
// repaints the mark as the level changes.
StateMark::StateMark(bool isOn, QWidget* parent)
    : QWidget(parent),
      on_(isOn),
      level_(std::make_unique<AnimatedValue>(this, isOn ? 1 : 0, [this](double) { update(); })) {
    setFixedSize(16, 16);
    setAttribute(Qt::WA_TranslucentBackground);
}

StateMark::~StateMark() = default;

void StateMark::setOn(bool on) {
    on_ = on;
    level_->setTarget(on ? 1 : 0);
}

// Fades between two drawings: at level 0.25 the check mark has an opacity of 0.25 and the ring
// 0.75. At 0 or 1 one of them is left out.
void StateMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double level = level_->value();
    if (level > 0) {
        painter.setOpacity(level);
        painter.setPen(QPen(Theme::accent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(GlyphShapes::check(QRectF(rect())));
    }
    if (level < 1) {
        painter.setOpacity(1 - level);
        painter.setPen(QPen(Theme::textMuted, 1.5));
        painter.setBrush(Qt::NoBrush);
        // The ring is centred in the 16 px mark: 4.75 + 6.5 / 2 = 8. With its 1.5 px line it is 8
        // px across.
        painter.drawEllipse(QRectF(4.75, 4.75, 6.5, 6.5));
    }
}

StateCard::StateCard(bool isOn, const QString& text, QWidget* detail, QWidget* parent) : QWidget(parent) {
    auto* stack = makeStack(this, 8);
    stack->setContentsMargins(14, 12, 14, 12);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    mark_ = new StateMark(isOn);
    text_ = makeLabel(text, Theme::rowStrong(), Theme::text, true);
    row->addWidget(mark_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 1);
    stack->addLayout(row);
    // Without a detail the card keeps its one row. A detail widget becomes the card's child
    // through the layout and is destroyed with it.
    if (detail) stack->addWidget(detail);
    setAccessibleName(text);
}

void StateCard::setOn(bool on) {
    mark_->setOn(on);
}

// The accessible name has to follow the text, or a screen reader would go on announcing the old
// state.
void StateCard::setText(const QString& text) {
    text_->setText(text);
    setAccessibleName(text);
}

bool StateCard::isOn() const {
    return mark_->isOn();
}

QString StateCard::text() const {
    return text_->text();
}

void StateCard::paintEvent(QPaintEvent*) {
    paintPanel(this);
}

// Both texts are built once and refresh shows one of them. Until the first refresh the need counts
// as missing.
PermissionStep::PermissionStep(HostPermission permission, hostapp::DesktopKind desktop, QWidget* parent)
    : StepView(parent), permission_(permission) {
    auto* stack = makeStack(this, 14);
    asking_ = new StepText(DesktopWords::title(permission), DesktopWords::paragraphs(permission, desktop));
    granted_ = new StepText(DesktopWords::title(permission), {DesktopWords::presentLine(permission)});
    granted_->hide();
    stack->addWidget(asking_);
    stack->addWidget(granted_);
    card_ = new StateCard(false, DesktopWords::missing);
    stack->addWidget(card_);
}

// A permission other than screen recording is read from isAccessibilityGranted, the same split
// DesktopWords makes for its words. Mark, text and paragraphs are set from this one value, so they
// cannot disagree.
void PermissionStep::refresh(const HostModelState& state, const std::optional<std::string>&) {
    const bool granted = permission_ == HostPermission::screenRecording ? state.canCaptureScreen
                                                                        : state.isAccessibilityGranted;
    card_->setOn(granted);
    card_->setText(granted ? DesktopWords::present : DesktopWords::missing);
    asking_->setVisible(!granted);
    granted_->setVisible(granted);
}

// The switches' callbacks keep a reference to the model, so it must outlive this step. Their
// positions come from refresh.
ReachabilityStep::ReachabilityStep(PopoverModel& model, QWidget* parent) : StepView(parent) {
    auto* stack = makeStack(this, 14);
    stack->addWidget(new StepText(
        QStringLiteral("Stay reachable"),
        {QStringLiteral("Your device can connect only while Velmor is open and this computer is awake.")}));
    auto* switches = new QVBoxLayout;
    switches->setSpacing(12);
    login_ =
        new LabeledSwitch(new ToggleText(QStringLiteral("Open at login"),
                                         QStringLiteral("Starts Velmor when you log in to this computer.")),
                          [&model](bool on) { model.settings().setOpensAtLogin(on); });
    awake_ =
        new LabeledSwitch(new ToggleText(QStringLiteral("Keep this computer reachable"),
                                         QStringLiteral("Prevents sleep. The display can still turn off.")),
                          [&model](bool on) { model.settings().setKeepsReachable(on); });
    switches->addWidget(login_);
    switches->addWidget(awake_);
    stack->addLayout(switches);
}

void ReachabilityStep::refresh(const HostModelState& state, const std::optional<std::string>&) {
    login_->setOn(state.opensAtLogin);
    awake_->setOn(state.keepsReachable);
}

TailscaleStep::TailscaleStep(QWidget* parent) : StepView(parent) {
    auto* stack = makeStack(this, 14);
    stack->addWidget(new StepText(
        QStringLiteral("Away from home"),
        {QStringLiteral("On your own network nothing more is needed. This step is optional."),
         QStringLiteral("Turn on Reach this computer from anywhere, or use Tailscale on both devices.")}));

    auto* where = new QWidget;
    auto* lines = makeStack(where, 4);
    name_ = new SelectableLabel(QString(), Theme::address(), Theme::textSoft, true);
    address_ = new SelectableLabel(QString(), Theme::address(), Theme::textSoft, true);
    for (auto* line : {name_, address_}) {
        line->setContentsMargins(underCardText, 2, 4, 2);
        lines->addWidget(line);
    }
    on_ = new StateCard(true, QStringLiteral("Tailscale is on"), where);
    off_ = new StateCard(false, QStringLiteral("Tailscale was not found on this computer"),
                         detailLabel(QStringLiteral("You can add it later. Velmor notices by itself."),
                                     Theme::caption(), Theme::textMuted));
    stack->addWidget(on_);
    stack->addWidget(off_);
}

// The address alone decides which card shows; the name may be missing beside it. A vanished
// address leaves its old text in place, unseen because its card is hidden.
void TailscaleStep::refresh(const HostModelState& state, const std::optional<std::string>&) {
    const bool found = state.tailscaleAddress.has_value();
    on_->setVisible(found);
    off_->setVisible(!found);
    name_->setVisible(state.tailscaleName.has_value());
    if (state.tailscaleName) {
        const auto name = QString::fromStdString(*state.tailscaleName);
        name_->setText(name);
        name_->setAccessibleName(QStringLiteral("Name ") + name);
    }
    if (state.tailscaleAddress) {
        const auto address = QString::fromStdString(*state.tailscaleAddress);
        address_->setText(address);
        address_->setAccessibleName(QStringLiteral("Address ") + address);
    }
}

AnywhereToggle::AnywhereToggle(PopoverModel& model, QWidget* parent) : QWidget(parent) {
    auto* stack = makeStack(this, 0);
    text_ = new ToggleText(QStringLiteral("Reach this computer from anywhere"), std::nullopt);
    switch_ = new LabeledSwitch(text_, [&model](bool on) { model.anywhere().setReachesFromAnywhere(on); });
    stack->addWidget(switch_);
}

void AnywhereToggle::refresh(const HostModelState& state, const std::optional<std::string>& anywhereWords) {
    // An owner who has not chosen yet is shown as off; without status words the caption is
    // cleared.
    switch_->setOn(state.anywhereChoice.value_or(false));
    text_->setCaption(anywhereWords ? std::optional(QString::fromStdString(*anywhereWords)) : std::nullopt);
}

AnywhereStep::AnywhereStep(PopoverModel& model, QWidget* parent) : StepView(parent) {
    auto* stack = makeStack(this, 14);
    stack->addWidget(new StepText(
        QStringLiteral("Reach this computer from anywhere?"),
        {QStringLiteral(
            "Your paired phone or tablet can connect from other networks. Everyone else gets no "
            "answer. When a device connects from away, Velmor may ask your router to let it in.")}));
    toggle_ = new AnywhereToggle(model);
    stack->addWidget(toggle_);
}

void AnywhereStep::refresh(const HostModelState& state, const std::optional<std::string>& anywhereWords) {
    // Before the answer the window's "Turn On" and "Not Now" ask the question.
    toggle_->setVisible(state.anywhereChoice.has_value());
    // Runs while the toggle is hidden too, so it is already right when the answer makes it appear.
    toggle_->refresh(state, anywhereWords);
}

// The card of paired devices and the offer are shown independently: with a device paired and a new
// offer open, both are visible.
PairStep::PairStep(QWidget* parent) : StepView(parent) {
    auto* stack = makeStack(this, 14);
    stack->addWidget(new StepText(
        QStringLiteral("Pair a device"),
        {QStringLiteral("Open Velmor on your phone or tablet and scan the code this computer shows.")}));
    paired_ = new StateCard(true, QString());
    stack->addWidget(paired_);
    offer_ = new QWidget;
    auto* offerStack = makeStack(offer_, 8);
    code_ = new PairingCode(200, QStringLiteral("Choose Pair a device from the tray icon to copy the link."));
    offerStack->addWidget(code_, 0, Qt::AlignHCenter);
    remaining_ = makeLabel(QString(), Theme::status(), Theme::textMuted);
    remaining_->setAlignment(Qt::AlignHCenter);
    offerStack->addWidget(remaining_);
    stack->addWidget(offer_);
}

void PairStep::refresh(const HostModelState& state, const std::optional<std::string>&) {
    paired_->setVisible(!state.paired.empty());
    if (!state.paired.empty()) paired_->setText(SetupWords::pairedText(state.paired));
    // Has to be read before setVisible below. It is true on the change from hidden to shown, so
    // refreshes that merely move the countdown do not ask for scrolling.
    const bool appears = state.pairing && offer_->isHidden();
    offer_->setVisible(state.pairing.has_value());
    if (state.pairing) {
        code_->setCode(state.pairing->qrCode);
        // Counts from the state's own clock value, so the time moves when a refresh brings a newer
        // state.
        remaining_->setText(PairingWords::remaining(state.pairing->expiresAt, state.now));
    }
    // Once the layout has placed the code that just appeared.
    if (appears) QTimer::singleShot(0, this, [this] { bringCodeIntoView(); });
}

void PairStep::showEvent(QShowEvent* event) {
    StepView::showEvent(event);
    if (area_) return;
    // Climbs to the nearest enclosing scroll area. It is looked for here and not in the
    // constructor, since the step may be placed inside one after it is built.
    for (auto* holder = parentWidget(); holder && !area_; holder = holder->parentWidget())
        area_ = qobject_cast<QScrollArea*>(holder);
    if (!area_) return;
    // The scrolled content and the room it is shown in settle over several layout passes after the step
    // opens (the window fits the screen, the content fits the window): each pass keeps the code in view.
    area_->viewport()->installEventFilter(this);
    if (area_->widget()) area_->widget()->installEventFilter(this);
    offer_->installEventFilter(this);
    bringCodeIntoView();
}

// Observes resizes and moves of the viewport, the content and the offer, and leaves the event
// itself to the base class. However many arrive before the timer fires, bringQueued_ lets one
// scroll be queued.
bool PairStep::eventFilter(QObject* watched, QEvent* event) {
    const bool watchedHere = area_ && (watched == area_->viewport() || watched == area_->widget() || watched == offer_);
    // After the scroll area has taken the new size in (its own filter runs after this one).
    if (watchedHere && (event->type() == QEvent::Resize || event->type() == QEvent::Move) && !bringQueued_) {
        bringQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before the scrolling, so that a move or resize the scrolling causes can
            // queue another pass.
            bringQueued_ = false;
            bringCodeIntoView();
        });
    }
    return StepView::eventFilter(watched, event);
}

// Aims at the whole offer, so the time left under the code comes into view with it. Without a
// scroll area it does nothing, which lets refresh ask for it before the step was ever shown.
void PairStep::bringCodeIntoView() {
    if (!area_ || offer_->isHidden()) return;
    area_->ensureWidgetVisible(offer_, 0, 0);
}

}  // namespace velmor::hostui
