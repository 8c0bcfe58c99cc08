/*
 * Builds two popover screens, one for choosing the display layout and one for the paired devices,
 * from the shared controls. State flows one way: refresh() takes the model's state and redraws,
 * while a press only calls the model, so a choice shows as made once a later refresh() reports it.
 * The devices screen also holds state of its own, the device being asked about and since when, and
 * rebuild() draws its rows from that together with the last state received. Both constructors end
 * with a first refresh(), which needs the widgets made before it.
 */
#include "apps/host/ui/device_screens.hpp"

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "apps/host/ui/notices.hpp"
#include "apps/host/ui/popover_words.hpp"

namespace velmor::hostui {

using hostsystem::DisplayLayoutChoice;

// Formats through ICU in its medium date style. A null locale means ICU's default one, and a null
// time zone leaves the format on the zone it was created with.
QString mediumDate(std::chrono::system_clock::time_point when, const char* locale, const char* timeZone) {
    const icu::Locale place = locale ? icu::Locale(locale) : icu::Locale::getDefault();
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, place));
    // Without a format the result is an empty string, so pairedText() would show "Paired " with no
    // date after it.
    if (!format) return {};
    if (timeZone)
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    // ICU's UDate counts milliseconds since 1970 as a double, so a time 90 s after the epoch is
    // passed as 90000. Finer fractions are cut off.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

ChoiceRow::ChoiceRow(const QString& title, const QString& detail, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setAccessibleName(title);
    setAccessibleDescription(detail);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // The rows beside each other form one radio group: the arrow keys move the choice within it.
    setCheckable(true);
    // Exclusivity works among sibling buttons with the same parent, so rows of one group must
    // share it and unrelated exclusive buttons must not.
    setAutoExclusive(true);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // The detail text wraps, so a narrower row must be taller. This flag makes the parent layout
    // ask heightForWidth() instead of relying on sizeHint() alone.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    auto* markColumn = new QVBoxLayout;
    markColumn->setContentsMargins(0, 1, 0, 0);
    mark_ = new ChoiceGlyph(false);
    markColumn->addWidget(mark_);
    // The stretch takes the spare height, so the mark stays beside the title when the detail runs
    // to several lines.
    markColumn->addStretch(1);
    row->addLayout(markColumn);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    title_ = makeLabel(title, Theme::rowStrong(), Theme::text);
    detail_ = makeLabel(detail, Theme::status(), Theme::textMuted, true);
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    // The children cover most of the row. Letting mouse events through them makes a press on the
    // text or the mark land on the button itself.
    for (QWidget* child :
         {static_cast<QWidget*>(mark_), static_cast<QWidget*>(title_), static_cast<QWidget*>(detail_)})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Sets the drawn mark, the button's checked state and the Tab behaviour together, so the three
// agree after each call.
void ChoiceRow::setSelected(bool selected) {
    mark_->setSelected(selected);
    setChecked(selected);
    // Tab enters the group at its choice; the other rows are reached with the arrow keys.
    setFocusPolicy(selected ? Qt::StrongFocus : Qt::ClickFocus);
}

// Reads the mark, not isChecked(): Qt checks the button as soon as it is clicked, while the mark
// changes only through setSelected().
bool ChoiceRow::isSelected() const {
    return mark_->isSelected();
}

QSize ChoiceRow::sizeHint() const {
    return layout()->sizeHint();
}

// The layout's total includes its margins, so the 12 px above and below the texts are counted.
int ChoiceRow::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

void ChoiceRow::paintEvent(QPaintEvent*) {
    paintPanel(this);
    if (hasFocus()) {
        QPainter painter(this);
        // The radius equals the corner radius of paintPanel(), so the ring follows the panel's
        // edge; change them together.
        paintFocusRing(painter, QRectF(rect()), 12);
    }
}

DisplayScreen::DisplayScreen(PopoverModel& model, QWidget* parent, bool mirrorsOnlyAtOneSize)
    : QWidget(parent), model_(model) {
    auto* stack = makeStack(this, 14);
    header_ = new SubScreenHeader(QStringLiteral("Display while connected"),
                                  [this] { model_.settings().setScreen(hostapp::Screen::main); });
    stack->addWidget(header_);
    stack->addWidget(
        makeLabel(QStringLiteral("Your device always gets a desktop in its own shape. Choose what "
                                 "this computer's screen shows meanwhile."),
                  Theme::row(), Theme::textSoft, true));
    auto* choices = new QVBoxLayout;
    choices->setSpacing(10);
    struct Listed {
        DisplayLayoutChoice choice;
        const char* title;
        const char* detail;
    };
    const char* mirroredDetail =
        mirrorsOnlyAtOneSize
            ? "GNOME mirrors a screen only at the device's size. While the device is connected, this "
              "computer's screens of another size stay beside its desktop and keep their windows, as with "
              "Separate."
            : "Every window comes along to the device. While it is connected, this computer's screen shows "
              "the same device-shaped desktop.";
    // The order here fixes the indexes refresh() uses: rows_[0] is mirrored and rows_[1] is
    // separate.
    for (const Listed& listed : {Listed{DisplayLayoutChoice::mirrored, "Mirrored desktop", mirroredDetail},
                                 Listed{DisplayLayoutChoice::separate, "Separate desktop",
                                        "The device gets a desktop of its own, and this computer's screen "
                                        "keeps its windows. Windows left "
                                        "on this computer's screen cannot be reached from the device."}}) {
        auto* row = new ChoiceRow(QString::fromUtf8(listed.title), QString::fromUtf8(listed.detail));
        // Pressing the chosen row again asks again: the setting is saved and a kept display let go anew.
        connect(row, &QAbstractButton::clicked, this,
                [this, choice = listed.choice] { model_.settings().setDisplayLayout(choice); });
        choices->addWidget(row);
        rows_.push_back(row);
    }
    stack->addLayout(choices);
    stack->addWidget(makeLabel(QStringLiteral("Takes effect when a device next connects."), Theme::caption(),
                               Theme::textMuted, true));
    stack->addStretch(1);
    refresh(model_.state());
}

void DisplayScreen::refresh(const HostModelState& state) {
    // The chosen row first: a group's checked row cannot be unchecked but by checking another.
    const bool mirrored = state.displayLayout == DisplayLayoutChoice::mirrored;
    // With separate chosen, mirrored is false, so rows_[1] is selected and then rows_[0] is
    // cleared.
    rows_[mirrored ? 0 : 1]->setSelected(true);
    rows_[mirrored ? 1 : 0]->setSelected(false);
}

DevicesScreen::DevicesScreen(PopoverModel& model, ViewClock clock, QWidget* parent)
    : QWidget(parent), model_(model), clock_(std::move(clock)) {
    auto* stack = makeStack(this, 14);
    header_ = new SubScreenHeader(QStringLiteral("Paired devices"),
                                  [this] { model_.settings().setScreen(hostapp::Screen::main); });
    stack->addWidget(header_);
    notices_ = new QVBoxLayout;
    notices_->setSpacing(14);
    stack->addLayout(notices_);
    removalNotice_ = new RemovalNotice;
    removalNotice_->hide();
    notices_->addWidget(removalNotice_);

    empty_ = new QWidget;
    auto* emptyStack = makeStack(empty_, 4);
    emptyStack->addWidget(
        makeLabel(QStringLiteral("No devices paired yet."), Theme::row(), Theme::textSoft, true));
    emptyStack->addWidget(makeLabel(QStringLiteral("Use Pair a device on the main screen."), Theme::status(),
                                    Theme::textMuted, true));
    empty_->setAccessibleName(QStringLiteral("No devices paired yet. Use Pair a device on the main screen."));
    stack->addWidget(empty_);

    // The list is as long as it needs to be: the popover scrolls the whole screen when it is too tall.
    list_ = new QWidget;
    list_->setAutoFillBackground(false);
    listStack_ = makeStack(list_, 10);
    stack->addWidget(list_);
    stack->addStretch(1);
    refresh(model_.state());
}

// Returns a separate list, so rebuild() can take rows out of the layout while walking it. Layout
// items that hold no widget are skipped.
std::vector<QWidget*> DevicesScreen::rows() const {
    std::vector<QWidget*> found;
    for (int i = 0; i < listStack_->count(); ++i) {
        if (auto* widget = listStack_->itemAt(i)->widget()) found.push_back(widget);
    }
    return found;
}

// A current connection replaces the pairing date, and the new mark goes in front of either, as in
// "New · Connected now".
QString DevicesScreen::pairedText(const transport::PairedDevice& device) const {
    bool connected = false;
    for (const auto& info : state_.connected) connected = connected || info.id == device.id;
    QString text =
        connected ? QStringLiteral("Connected now") : QStringLiteral("Paired ") + mediumDate(device.pairedAt);
    if (state_.newDevices.count(device.id.description())) text = QStringLiteral("New \u00B7 ") + text;
    return text;
}

QWidget* DevicesScreen::row(const transport::PairedDevice& device) {
    auto* row = new Card;
    row->setObjectName(QString::fromStdString(device.id.description()));
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 12, 0, 12);
    line->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ElidedLabel(MainWords::deviceName(device.name), Theme::rowStrong(), Theme::text));
    // confirming_ holds at most one id, so at most one device is asked about; when it is empty,
    // this is false for every row.
    const bool asking = confirming_ == device.id;
    texts->addWidget(new ElidedLabel(asking ? QStringLiteral("Unpair this device?") : pairedText(device),
                                     Theme::status(), Theme::textMuted));
    line->addLayout(texts, 1);
    if (asking) {
        auto* cancel = new SecondaryButton(QStringLiteral("Cancel"));
        auto* unpair = new DestructiveButton(QStringLiteral("Unpair"));
        line->addWidget(cancel, 0, Qt::AlignVCenter);
        line->addWidget(unpair, 0, Qt::AlignVCenter);
        connect(cancel, &QAbstractButton::clicked, this, [this] {
            confirming_.reset();
            rebuild();
        });
        // The id is captured by value because `device` refers into state_, which the next
        // refresh() replaces.
        connect(unpair, &QAbstractButton::clicked, this, [this, id = device.id] {
            // The confirmation appears where "Unpair" was: a double-click must not answer it.
            if (clock_.now() - confirmingSince_ < confirmDelay) return;
            // Cleared before revoke(), so a refresh during that call would not draw the question
            // again. The rebuild() below still uses state_, so the row goes only when a refresh()
            // brings a list without the device.
            confirming_.reset();
            model_.revoke(id);
            rebuild();
        });
    } else {
        auto* unpair = new SecondaryButton(QStringLiteral("Unpair"));
        line->addWidget(unpair, 0, Qt::AlignVCenter);
        // Asking about another device moves the question there and restarts the delay, since both
        // fields are overwritten.
        connect(unpair, &QAbstractButton::clicked, this, [this, id = device.id] {
            confirming_ = id;
            confirmingSince_ = clock_.now();
            rebuild();
        });
    }
    row->stack()->addLayout(line);
    return row;
}

void DevicesScreen::refresh(const HostModelState& state) {
    // Stored first, because rebuild() and pairedText() read state_ and not the argument.
    state_ = state;
    removalNotice_->follow(state);
    // An open question survives a refresh while its device is still listed. Once the device is
    // gone it is dropped, or the same id paired again would come back already asking.
    if (confirming_) {
        bool stillPaired = false;
        for (const auto& device : state.paired) stillPaired = stillPaired || device.id == *confirming_;
        if (!stillPaired) confirming_.reset();
    }
    empty_->setVisible(state.paired.empty());
    rebuild();
}

// Also runs from the click handlers of the very rows it replaces, so the old ones must go through
// discardLater() and not be deleted at once.
void DevicesScreen::rebuild() {
    // Rows are made afresh from the model's list; presses arrive queued, so a row never deletes itself
    // under its own button.
    for (auto* old : rows()) discardLater(listStack_, old);
    int index = 0;
    for (const auto& device : state_.paired) listStack_->insertWidget(index++, row(device));
}

// The new marks stay for the whole visit and are cleared when the screen is hidden, which includes
// its parent being hidden. With nothing new the model is not called.
void DevicesScreen::hideEvent(QHideEvent*) {
    if (!state_.newDevices.empty()) model_.pairing().markDevicesSeen();
}

}  // namespace velmor::hostui
