/*
 * Builds the setup window and keeps it in step with the model. A change in the model reaches the
 * view through the bridge, refresh() takes one copy of the state and hands each row its result,
 * and the row redraws what differs. The button sends the request the other way, to the model's
 * settings, and the outcome comes back as a later change. The outer window object creates a Frame
 * on demand; the Frame deletes itself after closing, so it is held through a QPointer and asked
 * whether it has closed.
 */
#include "apps/host/ui/check_setup_window.hpp"

#include <algorithm>

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/glyphs.hpp"

namespace velmor::hostui {

using hostapp::SetupCheckItem;
using hostapp::SetupCheckResult;
using Kind = SetupCheckResult::Kind;

namespace {

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

SetupCheckRow::SetupCheckRow(const QString& name, std::chrono::nanoseconds limit, QWidget* parent)
    : QWidget(parent), limit_(limit) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);

    auto* slot = new QWidget;
    slot->setFixedWidth(16);
    markSlot_ = new QVBoxLayout(slot);
    markSlot_->setSpacing(0);
    // The stretch stays last and takes the spare height; showMark() inserts the mark at index 0,
    // above it.
    markSlot_->addStretch(1);
    row->addWidget(slot);

    auto* column = new QVBoxLayout;
    column_ = column;
    column->setSpacing(3);
    label_ = makeLabel(name, Theme::caption(), Theme::textMuted);
    line_ = makeLabel(QString(), Theme::row(), Theme::textMuted, true);
    column->addWidget(label_);
    column->addWidget(line_);
    column->addStretch(1);
    row->addLayout(column, 1);

    // Goes past the early return because hasResult_ is still false, so mark_ exists from here on.
    // A first result is not faded in.
    setResult(SetupCheckResult::checking(), true);
}

// Keeps the control above the closing stretch. With name, sentence and stretch the count is 3: the
// gap goes in at 2, the count becomes 4, and the control goes in at 3, leaving the stretch at 4.
void SetupCheckRow::addControl(QWidget* control) {
    column_->insertSpacing(column_->count() - 1, 6);
    column_->insertWidget(column_->count() - 1, control, 0, Qt::AlignLeft);
}

QString SetupCheckRow::sentence(const SetupCheckResult& result, std::chrono::nanoseconds limit) {
    if (result.kind == Kind::checking) {
        if (limit > std::chrono::nanoseconds(0))
            return QString::fromStdString(hostapp::CheckSetupWords::checkingFor(limit));
        return fromView(hostapp::CheckSetupWords::checking);
    }
    QString text = QString::fromStdString(result.text);
    // U+2011 is the non-breaking hyphen, so word wrapping cannot split the term.
    text.replace(QStringLiteral("NAT-PMP"), QStringLiteral("NAT\u2011PMP"));
    return text;
}

void SetupCheckRow::setResult(const SetupCheckResult& result, bool showsLine) {
    if (hasResult_ && result == result_ && showsLine == showsLine_) return;
    // The first result counts as a new kind, so that a mark is made, but not as a change, so that
    // nothing fades. A new text of the same kind keeps the mark widget and still fades it.
    const bool kindChanged = !hasResult_ || result.kind != result_.kind;
    const bool changed = hasResult_ && result != result_;
    result_ = result;
    showsLine_ = showsLine;
    hasResult_ = true;
    if (kindChanged) showMark();

    const bool pass = result.kind == Kind::pass;
    line_->setText(sentence(result, limit_));
    line_->setFont(pass ? Theme::rowStrong() : Theme::row());
    setTextColour(line_, pass || result.kind == Kind::problem ? Theme::text : Theme::textMuted);
    line_->setVisible(showsLine);
    // A row without its sentence is read out by its name alone; otherwise the two are joined, as
    // in "Name: sentence".
    setAccessibleName(showsLine ? label_->text() + QStringLiteral(": ") + line_->text() : label_->text());
    if (changed) {
        fadeIn(mark_);
        if (showsLine) fadeIn(line_);
    }
}

// Replaces the mark with the one for result_.kind, so setResult() stores the result before calling
// this. The old mark is deleted at once, and a fade still running on it goes too, being its child.
void SetupCheckRow::showMark() {
    if (mark_) {
        markSlot_->removeWidget(mark_);
        delete mark_;
    }
    switch (result_.kind) {
        case Kind::pass:
            mark_ = new CheckGlyph;
            break;
        case Kind::problem:
            mark_ = new AttentionGlyph;
            break;
        case Kind::notChecked:
            mark_ = new StatusDot(false);
            break;
        case Kind::checking:
            mark_ = new CheckingGlyph;
            break;
    }
    // Inserting into the layout also gives the new mark its parent, the slot widget, which then
    // owns it.
    markSlot_->insertWidget(0, mark_, 0, Qt::AlignHCenter);
    // The marks are decoration: the row's name and sentence carry the words.
    mark_->setAccessibleName(QString());
    // The mark's centre sits 4 px above the name's baseline.
    markSlot_->setContentsMargins(
        0, std::max(0, QFontMetrics(Theme::caption()).ascent() - 4 - mark_->height() / 2), 0, 0);
}

void SetupCheckRow::paintEvent(QPaintEvent*) {
    paintPanel(this);
}

CheckSetupView::CheckSetupView(PopoverModel& model, QWidget* parent)
    : QWidget(parent), model_(model), bridge_(model) {
    fillWithSurface(this);
    setFixedWidth(440);
    // Holds the focus while the button waits for a run to end (it cannot take it while disabled); not a
    // Tab stop of its own.
    setFocusPolicy(Qt::NoFocus);

    outer_ = makeStack(this, 0);
    auto* body = new QWidget;
    auto* stack = makeStack(body, 14);
    stack->setContentsMargins(18, 18, 18, 14);
    outer_->addWidget(body);
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    headerRow->addWidget(new VelmorMark(40));
    headerRow->addWidget(makeLabel(QStringLiteral("Check Setup"), Theme::title(), Theme::text));
    headerRow->addStretch(1);
    header->setAccessibleName(QStringLiteral("Check Setup"));
    stack->addWidget(header);

    note_ = makeLabel(fromView(hostapp::CheckSetupWords::turnOn), Theme::row(), Theme::textSoft, true);
    stack->addWidget(note_);

    auto* rows = new QVBoxLayout;
    rows->setSpacing(10);
    for (const auto item : hostapp::allSetupCheckItems) {
        auto* row = new SetupCheckRow(fromView(hostapp::label(item)), hostapp::SetupCheck::limit(item));
        // The enum value is the array index, here and in row(), so the items' values have to run
        // from 0 to one below their count.
        rows_[static_cast<std::size_t>(item)] = row;
        rows->addWidget(row);
    }
    // The record's folder is the owner's choice; a folder a sync service shares with the devices serves best.
    folder_ = new SecondaryButton(QStringLiteral("Choose shared folder\u2026"));
    row(SetupCheckItem::iCloud)->addControl(folder_);
    connect(folder_, &QAbstractButton::clicked, this, [this] {
        const QString chosen = QFileDialog::getExistingDirectory(
            this, QStringLiteral("Choose the shared folder"), QDir::homePath(), QFileDialog::ShowDirsOnly);
        // Cancelling the dialog gives an empty string, which leaves the folder as it was.
        if (!chosen.isEmpty()) model_.anywhere().setRecordFolder(std::filesystem::path(chosen.toStdString()));
    });
    stack->addLayout(rows);

    caption_ =
        makeLabel(QStringLiteral("Then check from your phone or tablet: in Velmor, open Settings, Paired "
                                 "computers, and choose Test from Away."),
                  Theme::caption(), Theme::textMuted, true);
    stack->addWidget(caption_);
    // The button sits in a widget of its own so that takeFooter() can lift it out whole.
    footer_ = new QWidget;
    fillWithSurface(footer_);
    auto* footerStack = makeStack(footer_, 0);
    footerStack->setContentsMargins(18, 4, 18, 18);
    button_ = new PrimaryButton(QStringLiteral("Check Setup"));
    footerStack->addWidget(button_);
    outer_->addWidget(footer_);
    connect(button_, &QAbstractButton::clicked, this, [this] { model_.settings().runSetupCheck(); });

    // Qt tells the main Return key from the keypad's Enter, so both get a shortcut.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] { pressDefault(); });
    }
    connect(&bridge_, &ModelBridge::changed, this, [this] { refresh(); });
    // Fills the rows from the state as it stands, without waiting for a change to be signalled.
    refresh();
}

// Removing it from the layout leaves this view as its parent until the caller adds it to another
// layout. button_ stays valid and goes on being updated by refresh().
QWidget* CheckSetupView::takeFooter() {
    outer_->removeWidget(footer_);
    return footer_;
}

void CheckSetupView::focusFirst() {
    if (button_->isEnabled()) {
        button_->setFocus(Qt::OtherFocusReason);
    } else {
        // A focus policy limits Tab and clicks, not a direct setFocus(), so the view can hold the
        // focus here. refresh() passes it on.
        setFocus(Qt::OtherFocusReason);
    }
}

void CheckSetupView::pressDefault() {
    if (button_->isEnabled()) button_->click();
}

void CheckSetupView::refresh() {
    // A copy, so the note, the caption and the rows below show the same moment.
    const auto state = model_.state();
    // Unanswered counts as off.
    const bool isOn = state.anywhereChoice.value_or(false);
    note_->setVisible(!isOn);
    caption_->setVisible(isOn);
    const hostapp::CheckSetupLayout layout{isOn};
    for (const auto item : hostapp::allSetupCheckItems) {
        const auto found = state.setupCheck.results.find(item);
        // An item with no result yet is shown as being checked.
        const auto result =
            found == state.setupCheck.results.end() ? SetupCheckResult::checking() : found->second;
        row(item)->setResult(result, layout.showsLine(item, result));
    }
    // Read before setEnabled(), because the step from disabled to enabled is what hands over the
    // focus below. If the owner has moved to another control meanwhile, that control keeps it.
    const bool wasEnabled = button_->isEnabled();
    button_->setEnabled(!model_.settings().isSetupCheckRunning());
    // The run that kept the button from the focus has ended: it takes the focus the view held for it.
    const QWidget* holder = window()->focusWidget();
    if (!wasEnabled && button_->isEnabled() && (!holder || holder == this)) button_->setFocus(Qt::OtherFocusReason);
}

// The top-level window around the view; it tells the model while it is open.
class CheckSetupWindow::Frame final : public QWidget {
  public:
    explicit Frame(PopoverModel& model) : model_(model) {
        view_ = new CheckSetupView(model);
        // The button stays in view on a short screen; the rows scroll above it.
        auto* footer = view_->takeFooter();
        frameWindow(this, QStringLiteral("Check Setup"), view_, footer);
        view_->focusFirst();
        model_.settings().setCheckSetupOpen(true);
    }
    // Both closing and plain deletion end in closed(), and its flag makes the model hear of it
    // once.
    ~Frame() override { closed(); }
    CheckSetupView* view() const { return view_; }
    // Closed windows wait for their deletion; a new show() makes a fresh one.
    bool isClosed() const { return closed_; }

  protected:
    void closeEvent(QCloseEvent* event) override {
        closed();
        QWidget::closeEvent(event);
    }

  private:
    void closed() {
        if (closed_) return;
        closed_ = true;
        model_.settings().setCheckSetupOpen(false);
    }

    PopoverModel& model_;
    bool closed_ = false;
    CheckSetupView* view_;
};

CheckSetupWindow::CheckSetupWindow(PopoverModel& model) : model_(model) {}

CheckSetupWindow::~CheckSetupWindow() {
    // Null when no frame exists or the last one has deleted itself, and deleting null does
    // nothing.
    delete frame_.data();
}

void CheckSetupWindow::show() {
    // A closed frame can outlive its close until the event loop deletes it. It is replaced, not
    // reopened, and as it has already reported its closing, its late destructor cannot mark the
    // new window as closed.
    const bool fresh = !frame_ || frame_->isClosed();
    if (fresh) frame_ = new Frame(model_);
    bringToFront(frame_, fresh);
}

bool CheckSetupWindow::isOpen() const {
    return frame_ && !frame_->isClosed();
}

QWidget* CheckSetupWindow::window() const {
    return isOpen() ? frame_.data() : nullptr;
}

CheckSetupView* CheckSetupWindow::view() const {
    return isOpen() ? frame_->view() : nullptr;
}

}  // namespace velmor::hostui
