/*
 * Shows the setup guide from the model's state and turns presses into calls on the model's
 * settings. A model change runs SetupView::refresh, which swaps the step's widget if the step
 * differs, then hands one snapshot of the state to the counter, the progress bar, the step and the
 * buttons. SetupButtons gets its actions from SetupGuide and drops presses that come too soon
 * after a step change. While the view is shown, a chain of timed ticks has the system's state read
 * again. SetupWindow makes a new frame when there is none or the last one was closed.
 */
#include "apps/host/ui/setup_window.hpp"

#include <algorithm>
#include <atomic>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "apps/host/ui/setup_steps.hpp"
#include "apps/host/ui/setup_words.hpp"

namespace velmor::hostui {

using hostapp::Phase;
using hostapp::SetupAction;
using hostapp::SetupGuide;
using hostapp::SetupStep;

namespace {

// Frames made and not yet closed or destroyed. Atomic because isAnyOpen may be asked from any
// thread.
std::atomic<int> openFrames{0};

// Says why pairing has to wait. A ready host has nothing to explain and gives an empty string.
QString pairingNoteText(Phase phase) {
    switch (phase) {
        case Phase::starting:
            return QStringLiteral("Velmor is still starting. Pairing is ready in a moment.");
        case Phase::alreadyRunning:
            return QStringLiteral("Another copy of Velmor is open on this computer. Pair from that one.");
        case Phase::failed:
            return QStringLiteral("Velmor could not start, so it cannot pair yet. The tray icon says why.");
        case Phase::ready:
            break;
    }
    return {};
}

}  // namespace

SetupProgress::SetupProgress(QWidget* parent) : QWidget(parent) {
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SetupProgress::setPosition(hostapp::SetupPosition position) {
    // Model changes that leave the position alone cause no repaint.
    if (position == position_) return;
    position_ = position;
    update();
}

// The index counts from one, so it is also the number of lit capsules: at step 2 of 5, capsules 0
// and 1 are lit.
int SetupProgress::litCount() const {
    return position_.index;
}

void SetupProgress::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    constexpr double spacing = 6;
    // At least one capsule, so that the width below never divides by zero.
    const int count = std::max(position_.count, 1);
    // The gaps lie between capsules, one fewer than the capsules. At 404 wide with 5 steps each is
    // (404 - 24) / 5 = 76, and the last runs from 328 to 404.
    const double width = (this->width() - spacing * (count - 1)) / count;
    for (int i = 0; i < count; ++i) {
        painter.setBrush(i < litCount() ? Theme::accent : Theme::control);
        painter.drawRoundedRect(QRectF(i * (width + spacing), 0, width, 4), 2, 2);
    }
}

SetupButtons::SetupButtons(PopoverModel& model, ViewClock clock, QWidget* parent)
    : QWidget(parent), model_(model), clock_(std::move(clock)) {
    auto* stack = makeStack(this, 10);
    relaunchNote_ = makeLabel(QStringLiteral("Could not reopen Velmor. Quit it and open it again."),
                              Theme::caption(), Theme::textMuted, true);
    pairingNote_ = makeLabel(QString(), Theme::caption(), Theme::textMuted, true);
    primary_ = new PrimaryButton(QString());
    stack->addWidget(relaunchNote_);
    stack->addWidget(pairingNote_);
    stack->addWidget(primary_);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    back_ = new SecondaryButton(QStringLiteral("Back"));
    reopen_ = new SecondaryButton(QStringLiteral("Quit and reopen Velmor"));
    secondary_ = new SecondaryButton(QString());
    row->addWidget(back_);
    row->addWidget(reopen_);
    row->addStretch(1);
    row->addWidget(secondary_);
    auto* rowHolder = new QWidget;
    // Keeps the row's height when its buttons are all hidden, so that the primary button above
    // stays where it is.
    rowHolder->setMinimumHeight(32);
    rowHolder->setLayout(row);
    row->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(rowHolder);

    // The action is read at the press, so refresh can change what a button does without connecting
    // it again.
    connect(primary_, &QAbstractButton::clicked, this, [this] { perform(primaryAction_); });
    connect(secondary_, &QAbstractButton::clicked, this, [this] { perform(secondaryAction_); });
    connect(reopen_, &QAbstractButton::clicked, this,
            [this] { perform(SetupAction::of(SetupAction::Kind::relaunch)); });
    connect(back_, &QAbstractButton::clicked, this, [this] {
        // Going back does not pass through perform, so it checks the settling time itself.
        if (!settled()) return;
        // The step the model holds now, not the one this row was drawn for.
        const auto now = model_.state();
        if (const auto before = SetupGuide::previous(now.setupStep, now.setupFacts())) model_.settings().go(*before);
    });
    refresh(model_.state());
}

// A step change at 10.0 s blocks presses until 10.5 s; a press at exactly 10.5 s counts.
bool SetupButtons::settled() const {
    return clock_.now() - stepChangedAt_ >= stepSettle;
}

// An empty action, as a step without that button has, does nothing.
void SetupButtons::perform(const std::optional<SetupAction>& action) {
    if (!action || !settled()) return;
    model_.settings().perform(*action);
}

// Goes through click(), so Return obeys the same settling time as the pointer. The
// reach-from-anywhere question needs a deliberate press, so Return does not answer it.
void SetupButtons::pressDefault() {
    if (primary_->isHidden() || !primary_->isEnabled() || !primaryAction_) return;
    if (primaryAction_->kind == SetupAction::Kind::answerAnywhere) return;
    primary_->click();
}

void SetupButtons::refresh(const HostModelState& state) {
    const auto step = state.setupStep;
    const auto facts = state.setupFacts();
    // The first refresh has no earlier step and leaves the time at the epoch, so a newly opened
    // guide takes presses at once. Refreshes within the same step do not restart the wait.
    if (shownStep_ && *shownStep_ != step) stepChangedAt_ = clock_.now();
    shownStep_ = step;

    relaunchNote_->setVisible(step == SetupStep::screenRecording && state.couldNotReopen);
    // Pairing is the one step that waits for the host to be ready. Its button stays visible but
    // disabled, and the note says why.
    const bool blocksPairing = step == SetupStep::pair && !facts.isReady;
    pairingNote_->setVisible(blocksPairing);
    if (blocksPairing) pairingNote_->setText(pairingNoteText(state.phase));

    primaryAction_ = SetupGuide::primary(step, facts);
    primary_->setVisible(primaryAction_.has_value());
    if (primaryAction_) {
        primary_->setText(SetupWords::label(*primaryAction_, SetupWords::Place::primary));
        primary_->setEnabled(!(primaryAction_->kind == SetupAction::Kind::pair && !facts.isReady));
    }
    back_->setVisible(SetupGuide::previous(step, facts).has_value());
    // Reopening is offered once screen recording has been asked for and is still missing.
    reopen_->setVisible(step == SetupStep::screenRecording && facts.hasAskedForScreenRecording &&
                        !facts.canCaptureScreen);
    secondaryAction_ = SetupGuide::secondary(step, facts);
    secondary_->setVisible(secondaryAction_.has_value());
    if (secondaryAction_) {
        secondary_->setText(SetupWords::label(*secondaryAction_, SetupWords::Place::secondary));
        secondary_->updateGeometry();
    }
    primary_->updateGeometry();
}

SetupView::SetupView(PopoverModel& model, ViewClock clock, QWidget* parent)
    : QWidget(parent), model_(model), clock_(std::move(clock)), bridge_(model) {
    fillWithSurface(this);
    setFixedWidth(440);
    setMinimumHeight(steadyHeight);

    outer_ = makeStack(this, 0);
    auto* body = new QWidget;
    auto* stack = makeStack(body, 14);
    stack->setContentsMargins(18, 18 + 14, 18, 14);
    outer_->addWidget(body, 1);
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    headerRow->addWidget(new VelmorMark(40));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(makeLabel(QStringLiteral("Set up Velmor"), Theme::title(), Theme::text));
    counter_ = makeLabel(QString(), Theme::status(), Theme::textMuted);
    titles->addWidget(counter_);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    stack->addWidget(header);
    progress_ = new SetupProgress;
    stack->addWidget(progress_);
    stepSlot_ = new QVBoxLayout;
    stepSlot_->setContentsMargins(0, 0, 0, 0);
    stack->addLayout(stepSlot_);
    stack->addStretch(1);

    footer_ = new QWidget;
    fillWithSurface(footer_);
    auto* footerStack = makeStack(footer_, 0);
    footerStack->setContentsMargins(18, 0, 18, 18);
    buttons_ = new SetupButtons(model_, clock_);
    footerStack->addWidget(buttons_);
    outer_->addWidget(footer_);

    // Qt tells the main Return key and the keypad's Enter apart, so each needs its own shortcut.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] { buttons_->pressDefault(); });
    }
    connect(&bridge_, &ModelBridge::changed, this, [this] { refresh(); });
    // Builds the first step's view; stepView_ is null until then. The slot, counter, progress bar
    // and buttons must exist by now.
    refresh();
}

// Removing the footer from the layout does not change its parent; the caller places it elsewhere.
// buttons_ still points into it, so refresh goes on updating it. With a footer 96 high the view's
// least height falls from 560 to 464.
QWidget* SetupView::takeFooter() {
    outer_->removeWidget(footer_);
    // The window stays as tall as before, buttons included.
    setMinimumHeight(std::max(steadyHeight - footer_->sizeHint().height(), 0));
    return footer_;
}

SetupView::~SetupView() = default;

// Replaces the view in the slot. Each step needs a case here: without one, stepView_ would go on
// pointing at the view just discarded.
void SetupView::showStep(SetupStep step) {
    if (stepView_) {
        discardLater(stepSlot_, stepView_);
    }
    step_ = step;
    switch (step) {
        case SetupStep::screenRecording:
            stepView_ = new PermissionStep(hostapp::HostPermission::screenRecording, model_.state().desktop);
            break;
        case SetupStep::accessibility:
            stepView_ = new PermissionStep(hostapp::HostPermission::accessibility, model_.state().desktop);
            break;
        case SetupStep::reachability:
            stepView_ = new ReachabilityStep(model_);
            break;
        case SetupStep::tailscale:
            stepView_ = new TailscaleStep;
            break;
        case SetupStep::anywhere:
            stepView_ = new AnywhereStep(model_);
            break;
        case SetupStep::pair:
            stepView_ = new PairStep;
            break;
    }
    stepSlot_->addWidget(stepView_);
    fadeIn(stepView_);
}

void SetupView::refresh() {
    const auto state = model_.state();
    // step_ starts empty, so the first call builds a view whatever the step. This comes before
    // stepView_ is used below.
    if (step_ != state.setupStep) showStep(state.setupStep);
    const auto position = SetupGuide::position(state.setupStep, state.setupFacts());
    counter_->setText(QStringLiteral("Step %1 of %2").arg(position.index).arg(position.count));
    progress_->setPosition(position);
    stepView_->refresh(state, model_.anywhere().anywhereWords());
    buttons_->refresh(state);
}

// Reads the system's state at once, then at each interval. A new generation ends an older chain:
// shown is 1, hidden 2, shown again 3, and a tick still waiting with 1 stops. Without it, hiding
// and showing quickly would leave two chains running.
void SetupView::showEvent(QShowEvent*) {
    const int generation = ++tickGeneration_;
    tick(generation);
}

void SetupView::hideEvent(QHideEvent*) {
    ++tickGeneration_;
}

void SetupView::tick(int generation) {
    if (generation != tickGeneration_) return;
    model_.settings().refreshSystemState();
    clock_.after(refreshInterval, this, [this, generation] { tick(generation); });
}

// The top-level window around the view. Only the owner's close reports to the model: the program
// ending (or quitting to reopen) leaves the guide where it was.
class SetupWindow::Frame final : public QWidget {
  public:
    Frame(PopoverModel& model, ViewClock clock) : model_(model) {
        view_ = new SetupView(model, std::move(clock));
        // The buttons stay in view on a short screen; the step scrolls above them.
        auto* footer = view_->takeFooter();
        frameWindow(this, QStringLiteral("Set up Velmor"), view_, footer);
        ++openFrames;
    }
    // A frame destroyed without being closed is still counted; one that was closed has already
    // been taken off.
    ~Frame() override {
        if (!closed_) --openFrames;
    }
    SetupView* view() const { return view_; }
    // Closed windows wait for their deletion; a new show() makes a fresh one.
    bool closed() const { return closed_; }

  protected:
    // Each step's controls are made after the buttons under them: Tab follows where they stand instead.
    bool focusNextPrevChild(bool next) override { return focusInReadingOrder(this, next); }

    void closeEvent(QCloseEvent* event) override {
        const auto quitting = model_.state().quitting;
        // Tells the model just when the owner closes the guide, not when the application is
        // ending, quitting or opening a new copy.
        if (!QCoreApplication::closingDown() && !quitting.hasStarted && !quitting.isOpeningNewCopy)
            model_.settings().setupGuideClosed();
        // A repeated close event must not lower the count twice.
        if (!closed_) --openFrames;
        closed_ = true;
        QWidget::closeEvent(event);
    }

  private:
    PopoverModel& model_;
    bool closed_ = false;
    SetupView* view_;
};

SetupWindow::SetupWindow(PopoverModel& model, ViewClock clock) : model_(model), clock_(std::move(clock)) {}

SetupWindow::~SetupWindow() {
    // The pointer is null if the frame is already gone, and deleting null does nothing. Deleting
    // an open frame skips closeEvent, so the model is not told that the guide was closed.
    delete frame_.data();
}

void SetupWindow::show() {
    const bool fresh = !frame_ || frame_->closed();
    // A closed frame may still await deletion; the pointer simply moves on to the new one.
    if (fresh) frame_ = new Frame(model_, clock_);
    bringToFront(frame_, fresh);
}

void SetupWindow::close() {
    // Goes through closeEvent, so the model hears of it as it does when the owner closes the
    // window.
    if (isOpen()) frame_->close();
}

bool SetupWindow::isOpen() const {
    return frame_ && !frame_->closed();
}

QWidget* SetupWindow::window() const {
    return isOpen() ? frame_.data() : nullptr;
}

SetupView* SetupWindow::view() const {
    return isOpen() ? frame_->view() : nullptr;
}

bool SetupWindow::isAnyOpen() {
    // A frame counts from its construction, shortly before it is brought to the front.
    return openFrames > 0;
}

}  // namespace velmor::hostui
