/*
 * Builds the popover's main page once and then keeps it in step with the model's state. The
 * MainScreen constructor makes the widgets and wires their signals to the model, the updater and
 * the window openers; refresh() takes a state snapshot and sets texts, switches and visibility
 * from it. Clicks mostly go to the model and leave the widgets to a later refresh(); cancelling a
 * pairing link also hides its card at once. The start-failure card and the connected-device rows
 * are the parts made and deleted as the state changes. The screen holds references to the model
 * and the updater, so both must outlive it.
 */
#include "apps/host/ui/main_screen.hpp"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "apps/host/ui/notices.hpp"
#include "apps/host/ui/popover_words.hpp"

namespace velmor::hostui {

using namespace std::chrono_literals;
using hostapp::Phase;

// Builds the parts for both the missing and the granted state at once; show() then picks which are
// seen. allow is called unchecked and must hold a function, while reopen may be null for a
// permission that needs no restart.
PermissionRow::PermissionRow(QString title, QString reason, std::function<void()> allow,
                             std::function<void()> reopen, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(title);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* texts = new QWidget;
    auto* column = makeStack(texts, 2);
    column->addWidget(makeLabel(title, Theme::row(), Theme::text));
    reason_ = makeLabel(reason, Theme::caption(), Theme::textMuted, true);
    column->addWidget(reason_);
    reopen_ = new SecondaryButton(QStringLiteral("Quit and reopen Velmor"));
    column->addSpacing(4);
    column->addWidget(reopen_, 0, Qt::AlignLeft);
    note_ = makeLabel(QStringLiteral("Could not reopen Velmor. Quit it and open it again."), Theme::caption(),
                      Theme::textMuted, true);
    column->addWidget(note_);
    row->addWidget(texts, 1);

    granted_ = new QWidget;
    auto* grantedRow = new QHBoxLayout(granted_);
    grantedRow->setContentsMargins(0, 0, 0, 0);
    grantedRow->setSpacing(6);
    grantedRow->addWidget(new CheckGlyph);
    grantedRow->addWidget(makeLabel(DesktopWords::present, Theme::row(), Theme::textSoft));
    row->addWidget(granted_, 0, Qt::AlignVCenter);
    allow_ = new SecondaryButton(DesktopWords::checkAgain);
    row->addWidget(allow_, 0, Qt::AlignVCenter);

    connect(allow_, &QAbstractButton::clicked, this, [allow = std::move(allow)] { allow(); });
    connect(reopen_, &QAbstractButton::clicked, this, [reopen = std::move(reopen)] {
        if (reopen) reopen();
    });
    // Starts as missing, with no offer to reopen, so that the row is consistent before the first
    // refresh.
    show(false, false, false);
}

// Sets the parts of the row, not the visibility of the row itself. A granted permission overrides
// the other two flags, and the failure note needs the reopen button beside it: show(false, false,
// true) shows the reason and the check button, but no note.
void PermissionRow::show(bool isGranted, bool offersReopen, bool couldNotReopen) {
    reason_->setVisible(!isGranted);
    reopen_->setVisible(!isGranted && offersReopen);
    note_->setVisible(!isGranted && offersReopen && couldNotReopen);
    granted_->setVisible(isGranted);
    allow_->setVisible(!isGranted);
}

AddressRow::AddressRow(const QString& label, QWidget* parent) : QWidget(parent) {
    row_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(6);
    label_ = makeLabel(label, Theme::status(), Theme::textMuted);
    address_ = new SelectableLabel(QString(), Theme::address(), Theme::text);
    // This alignment and the spacing of 6 belong to the side-by-side direction the row starts in.
    // arrange() returns early while the direction stays the same, so it does not set them for a
    // row that has never been stacked.
    address_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row_->addWidget(label_);
    row_->addStretch(1);
    row_->addWidget(address_);
}

// A new text can change the width needed without any resize event, so the direction is worked out
// again here.
void AddressRow::setAddress(const QString& text) {
    address_->setText(text);
    arrange();
}

QString AddressRow::addressText() const {
    return address_->text();
}

void AddressRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

// A long address (IPv6 with a port) goes under its label rather than past the popover's edge.
void AddressRow::arrange() {
    // Compares the widths both texts ask for, plus a gap of 12, with the row's width, or with 344
    // while the width is zero. In 344 px a label of 40 and an address of 150 need 202 and stay
    // side by side; a label of 60 and an address of 290 need 362 and are stacked. An exact fit
    // stays side by side.
    const int needed = label_->sizeHint().width() + 12 + address_->sizeHint().width();
    const int room = width() > 0 ? width() : 344;
    const auto direction = needed > room ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    // Leaves the layout alone when nothing changes. A change of direction alters the row's height
    // and so can bring another resize event; at the same width that one ends here.
    if (row_->direction() == direction) return;
    row_->setDirection(direction);
    address_->setAlignment((direction == QBoxLayout::TopToBottom ? Qt::AlignLeft : Qt::AlignRight) |
                           Qt::AlignVCenter);
    row_->setSpacing(direction == QBoxLayout::TopToBottom ? 2 : 6);
}

namespace {

// The row of one connected device: its name and route, and "Disconnect".
QWidget* connectedRow(const hostapp::ConnectedInfo& device, PopoverModel& model) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("connectedRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 12, 0, 12);
    layout->setSpacing(12);
    auto* texts = new QWidget;
    auto* column = makeStack(texts, 2);
    auto* name = new ElidedLabel(MainWords::deviceName(device.name), Theme::rowStrong(), Theme::text);
    name->setObjectName(QStringLiteral("deviceName"));
    column->addWidget(name);
    auto* route = new ElidedLabel(MainWords::routeText(device), Theme::status(), Theme::textMuted);
    route->setObjectName(QStringLiteral("deviceRoute"));
    column->addWidget(route);
    layout->addWidget(texts, 1);
    auto* disconnect = new SecondaryButton(QStringLiteral("Disconnect"));
    // With several devices connected the buttons all read "Disconnect", so the accessible name
    // adds the device. A device without a name becomes "Disconnect paired device".
    disconnect->setAccessibleName(
        QStringLiteral("Disconnect ") +
        (device.name.empty() ? QStringLiteral("paired device") : QString::fromStdString(device.name)));
    layout->addWidget(disconnect, 0, Qt::AlignVCenter);
    // The id is copied because the device belongs to a list that may be gone by the time of the
    // click. The model is held by reference and must outlive the row.
    QObject::connect(disconnect, &QAbstractButton::clicked, row,
                     [&model, id = device.id] { model.disconnect(id); });
    return row;
}

}  // namespace

MainScreen::MainScreen(PopoverModel& model, UpdaterView& updater, WindowOpeners openers, QWidget* parent)
    : QWidget(parent), model_(model), updater_(updater), openers_(std::move(openers)) {
    setMinimumHeight(564);
    auto* outer = makeStack(this, 14);
    // The menu rows reach 10 px further to each side than the rest.
    auto* content = new QWidget;
    auto* stack = makeStack(content, 14);
    stack->setContentsMargins(10, 0, 10, 0);
    outer->addWidget(content);

    // Header: mark, name, status.
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    headerRow->addWidget(new VelmorMark(40));
    auto* titles = new QWidget;
    auto* titleStack = makeStack(titles, 2);
    titleStack->addWidget(makeLabel(QStringLiteral("Velmor"), Theme::title(), Theme::text));
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    dot_ = new StatusDot(false);
    status_ = makeLabel(QString(), Theme::status(), Theme::textMuted, true);
    statusRow->addWidget(dot_, 0, Qt::AlignVCenter);
    statusRow->addWidget(status_, 1);
    titleStack->addLayout(statusRow);
    headerRow->addWidget(titles, 1);
    stack->addWidget(header);

    // A layout of its own for the notices, so that refresh() can put the failure card at index 0
    // without knowing what surrounds it.
    notices_ = new QVBoxLayout;
    notices_->setContentsMargins(0, 0, 0, 0);
    notices_->setSpacing(14);
    stack->addLayout(notices_);
    // Below the start-failure card, which goes in front when there is one.
    removalNotice_ = new RemovalNotice;
    removalNotice_->hide();
    notices_->addWidget(removalNotice_);

    connectedCard_ = new Card;
    stack->addWidget(connectedCard_);

    linkCard_ = new Card;
    {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 12, 0, 12);
        row->setSpacing(12);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        column->addWidget(new ElidedLabel(QStringLiteral("Pairing link active"), Theme::rowStrong(), Theme::text));
        // Wraps under its title rather than widening the card past the popover.
        linkDetail_ = makeLabel(QString(), Theme::status(), Theme::textMuted, true);
        column->addWidget(linkDetail_);
        row->addLayout(column, 1);
        linkCancel_ = new SecondaryButton(QStringLiteral("Cancel"));
        row->addWidget(linkCancel_, 0, Qt::AlignVCenter);
        linkCard_->stack()->addLayout(row);
    }
    stack->addWidget(linkCard_);
    connect(linkCancel_, &QAbstractButton::clicked, this, [this] {
        // refresh() sets the serial while the card is shown and clears it when it hides the card,
        // so without a link on show a click does nothing.
        if (!linkSerial_) return;
        // The card goes at once; the model cancels the link it showed, not a newer one.
        const auto state = model_.state();
        // Remembered before the cancel is sent: a refresh() that still finds this link in the
        // state then keeps the card hidden instead of bringing it back.
        cancelledLink_ = state.commandLinePairing;
        linkCard_->hide();
        model_.pairing().cancelCommandLinePairing(*linkSerial_);
    });

    pairingBlocked_ = makeLabel(QString(), Theme::caption(), Theme::textMuted, true);
    stack->addWidget(pairingBlocked_);
    pair_ = new PrimaryButton(QStringLiteral("Pair a device"));
    stack->addWidget(pair_);
    connect(pair_, &QAbstractButton::clicked, this, [this] { model_.pairing().startPairing(false); });

    // Permissions, shown while one is missing.
    permissions_ = new QWidget;
    auto* permissions = permissions_;
    auto* permissionStack = makeStack(permissions, 10);
    permissionStack->addWidget(new SectionLabel(QStringLiteral("What Velmor needs")));
    using hostapp::HostPermission;
    // The desktop is read once, here. The reasons built from it stay as they are, since refresh()
    // changes only which parts of the two rows are seen.
    const auto desktop = model_.state().desktop;
    screenRecording_ = new PermissionRow(
        DesktopWords::title(HostPermission::screenRecording),
        DesktopWords::reason(HostPermission::screenRecording, desktop),
        [this] { model_.settings().request(HostPermission::screenRecording); }, [this] { model_.relaunch(); });
    // No reopen action: refresh() passes false for the offer on this row, so its button stays
    // hidden.
    accessibility_ = new PermissionRow(
        DesktopWords::title(HostPermission::accessibility), DesktopWords::reason(HostPermission::accessibility, desktop),
        [this] { model_.settings().request(HostPermission::accessibility); }, nullptr);
    permissionStack->addWidget(screenRecording_);
    permissionStack->addWidget(accessibility_);
    stack->addWidget(permissions);
    permissionsLine_ = new Hairline;
    stack->addWidget(permissionsLine_);

    // Switches.
    auto* toggles = new QWidget;
    auto* toggleStack = makeStack(toggles, 12);
    // The order of the addSwitch() calls is a contract with refresh(), which reaches the switches
    // by index: 0 reachable, 1 login, 2 clipboard, 3 anywhere. A switch added in between shifts
    // the later ones, and refresh() has to be changed with it.
    auto addSwitch = [&](ToggleText* text, std::function<void(bool)> changed) {
        auto* toggle = new LabeledSwitch(text, std::move(changed));
        toggleStack->addWidget(toggle);
        switches_.push_back(toggle);
    };
    reachableText_ = new ToggleText(QStringLiteral("Keep this computer reachable"), MainWords::keepReachableCaption(false));
    addSwitch(reachableText_, [this](bool on) { model_.settings().setKeepsReachable(on); });
    addSwitch(new ToggleText(QStringLiteral("Open at login"), std::nullopt),
              [this](bool on) { model_.settings().setOpensAtLogin(on); });
    addSwitch(new ToggleText(QStringLiteral("Share clipboard"),
                             QStringLiteral("Copied text goes between this computer and connected devices.")),
              [this](bool on) { model_.settings().setSharesClipboard(on); });
    anywhereText_ = new ToggleText(QStringLiteral("Reach this computer from anywhere"), std::nullopt);
    addSwitch(anywhereText_, [this](bool on) { model_.anywhere().setReachesFromAnywhere(on); });
    checkSetup_ = new SecondaryButton(QStringLiteral("Check Setup"));
    toggleStack->addWidget(checkSetup_, 0, Qt::AlignLeft);
    // Opens the window before the check starts, so that it is already there while the check runs.
    connect(checkSetup_, &QAbstractButton::clicked, this, [this] {
        openers_.showCheckSetup();
        model_.settings().runSetupCheck();
    });
    stack->addWidget(toggles);

    // Addresses.
    addresses_ = new QWidget;
    auto* addressStack = makeStack(addresses_, 6);
    addressStack->addWidget(new Hairline);
    addressStack->addSpacing(8);
    localRow_ = new AddressRow(QStringLiteral("Local"));
    tailscaleRow_ = new AddressRow(QStringLiteral("Tailscale"));
    addressStack->addWidget(localRow_);
    addressStack->addWidget(tailscaleRow_);
    stack->addWidget(addresses_);

    // Menu rows.
    auto* menu = new QWidget;
    auto* menuStack = makeStack(menu, 0);
    // Appends to the menu and to menuRows_ alike, so the list has the order seen on screen. The
    // row is returned for the entries whose value, marker or visibility refresh() changes later.
    auto addRow = [&](const QString& title, std::function<void()> action) {
        auto* row = new MenuRow(title, std::move(action));
        menuStack->addWidget(row);
        menuRows_.push_back(row);
        return row;
    };
    pairedRow_ =
        addRow(QStringLiteral("Paired devices"), [this] { model_.settings().setScreen(hostapp::Screen::devices); });
    displayRow_ = addRow(QStringLiteral("Display while connected"),
                         [this] { model_.settings().setScreen(hostapp::Screen::display); });
    addRow(QStringLiteral("Setup guide"), [this] {
        // Sends a closed guide to its screen recording step before it opens; a guide that is
        // already open keeps the step the user has reached and is just shown.
        if (!openers_.isSetupGuideOpen()) model_.settings().go(hostapp::SetupStep::screenRecording);
        openers_.showSetupGuide();
    });
    updatesRow_ = addRow(QStringLiteral("Check for updates\u2026"), [this] { updater_.checkForUpdates(); });
    addRow(QStringLiteral("Licences"), [this] { openers_.showLicences(); });
    addRow(QStringLiteral("Quit Velmor"), [this] { model_.quit(2000ms); });
    outer->addWidget(menu);
    // A short screen (no paired device, no update row) keeps its rows together: the room left goes below
    // the last row, not between sections.
    outer->addStretch(1);

    // Has to stay last: refresh() uses the cards, the rows and all four switches without checking
    // that they exist.
    refresh(model_.state());
}

// Asks isHidden(), not isVisible(): a row counts as shown unless it was hidden itself, even while
// the popover around it is closed and nothing is visible.
std::vector<MenuRow*> MainScreen::shownMenuRows() const {
    std::vector<MenuRow*> shown;
    for (auto* row : menuRows_) {
        if (!row->isHidden()) shown.push_back(row);
    }
    return shown;
}

void MainScreen::rebuildConnected(const std::vector<hostapp::ConnectedInfo>& connected) {
    // An unchanged list keeps its rows, so a refresh for some other reason does not replace a
    // button while it is being pressed or has the focus.
    if (shownConnected_ == connected) return;
    shownConnected_ = connected;
    auto* stack = connectedCard_->stack();
    // takeAt() hands over the layout item but does not delete the widget in it, so both are
    // deleted here, the widget first because it is reached through the item.
    while (auto* item = stack->takeAt(0)) {
        if (auto* widget = item->widget()) delete widget;
        delete item;
    }
    bool first = true;
    for (const auto& device : connected) {
        // Lines go between rows, not around them: three devices get two lines, a single device
        // none.
        if (!first) stack->addWidget(new Hairline);
        first = false;
        stack->addWidget(connectedRow(device, model_));
    }
    connectedCard_->setVisible(!connected.empty());
}

// Applies a whole snapshot, so it can be called at any rate and in any state; what must last from
// one call to the next is kept in failureCard_, cancelledLink_, linkSerial_ and shownConnected_.
void MainScreen::refresh(const HostModelState& state) {
    status_->setText(MainWords::statusText(state));
    dot_->setOn(MainWords::isReady(state));

    // The card stays while its failure does, so that its confirmation survives the model's refreshes.
    const bool showsFailure = state.phase == Phase::failed && state.startFailure;
    // Runs before the block that makes a card, so that a different failure drops the old card and
    // gets a new one in the same call. showsFailure also guarantees that startFailure holds a
    // value where it is dereferenced.
    if (failureCard_ && (!showsFailure || failureCard_->failure() != *state.startFailure)) {
        discardLater(notices_, failureCard_);
        failureCard_ = nullptr;
    }
    if (showsFailure && !failureCard_) {
        failureCard_ = new StartFailureCard(model_, *state.startFailure);
        notices_->insertWidget(0, failureCard_);
    }

    removalNotice_->follow(state);
    rebuildConnected(state.connected);

    // Three cases. A link that was not cancelled here is shown, with its remaining time worked out
    // anew from state.now. A cancelled link that the state still reports stays hidden. Once the
    // state has no link, the memory of the cancelled one is cleared. So after link 7 is cancelled,
    // a state with 7 keeps the card hidden and one with 8 shows it again.
    if (state.commandLinePairing && state.commandLinePairing != cancelledLink_) {
        linkSerial_ = state.commandLinePairing->serial;
        linkDetail_->setText(QStringLiteral("Made from the command line \u00B7 ") +
                             PairingWords::remaining(state.commandLinePairing->expiresAt, state.now));
        linkCard_->show();
    } else {
        if (!state.commandLinePairing) cancelledLink_.reset();
        linkSerial_.reset();
        linkCard_->hide();
    }

    const auto blocked = MainWords::pairingBlockedText(state);
    pairingBlocked_->setText(blocked.value_or(QString()));
    pairingBlocked_->setVisible(blocked.has_value());
    // Needs both the ready phase and no blocking reason, so the button can be disabled without a
    // text above it.
    pair_->setEnabled(state.phase == Phase::ready && !blocked);

    screenRecording_->show(state.canCaptureScreen, state.hasAskedForScreenRecording,
                           state.couldNotReopen);
    accessibility_->show(state.isAccessibilityGranted, false, false);
    // Where the desktop grants both by itself (X11, GNOME on Wayland) there is nothing to ask for, and no section.
    const bool allGranted = state.canCaptureScreen && state.isAccessibilityGranted;
    // One missing permission is enough to show the section with both rows; the granted one then
    // carries its check mark.
    permissions_->setVisible(!allGranted);
    permissionsLine_->setVisible(!allGranted);

    switches_[0]->setOn(state.keepsReachable);
    reachableText_->setCaption(MainWords::keepReachableCaption(state.cannotKeepAwake));
    switches_[1]->setOn(state.opensAtLogin);
    switches_[2]->setOn(state.sharesClipboard);
    // A choice not made yet shows as off, and Check Setup stays hidden with it.
    const bool anywhere = state.anywhereChoice.value_or(false);
    switches_[3]->setOn(anywhere);
    const auto words = model_.anywhere().anywhereWords();
    anywhereText_->setCaption(words ? std::optional(QString::fromStdString(*words)) : std::nullopt);
    checkSetup_->setVisible(anywhere);
    checkSetup_->setEnabled(!model_.settings().isSetupCheckRunning());

    addresses_->setVisible(state.localAddress || state.tailscaleAddress);
    localRow_->setVisible(state.localAddress.has_value());
    if (state.localAddress)
        localRow_->setAddress(
            MainWords::addressText(QString::fromStdString(*state.localAddress), state.port));
    // A row without an address is hidden but keeps its last text, so addressText() alone does not
    // tell whether the address still exists.
    tailscaleRow_->setVisible(state.tailscaleAddress.has_value());
    if (state.tailscaleAddress) {
        tailscaleRow_->setAddress(
            MainWords::addressText(QString::fromStdString(*state.tailscaleAddress), state.port));
    }

    pairedRow_->setVisible(!state.paired.empty());
    pairedRow_->setValue(MainWords::pairedCountText(state));
    displayRow_->setValue(MainWords::displayLayoutText(state.displayLayout));
    // Both answers come from the updater, not from the state, so a change there reaches this row
    // with the next refresh().
    updatesRow_->setVisible(updater_.isUsable());
    updatesRow_->setMarker(updater_.isUpdateWaiting() ? std::optional(QStringLiteral("Update available"))
                                                      : std::nullopt);
}

}  // namespace velmor::hostui
