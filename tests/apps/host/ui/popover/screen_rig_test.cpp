// The popover and the windows as a person sees them: each shown on a real X server (Xvfb) at 1x, and at 2x
// (QT_SCALE_FACTOR=2 on a 1920x1080 screen), in the states that have gone wrong before, and checked for what
// a person would notice: a window past the screen's edge, a control without size or outside what its
// window shows, a button or a text cut short, content that neither fits nor scrolls, a focused control
// without its focus mark. With VELMOR_SCREENS_DIR set, every state is also saved there as a PNG
// (scripts/screens.sh).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QFontInfo>
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include <gtest/gtest.h>

#include "apps/host/ui/check_setup_window.hpp"
#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/device_screens.hpp"
#include "apps/host/ui/licences.hpp"
#include "apps/host/ui/main_screen.hpp"
#include "apps/host/ui/pairing_code.hpp"
#include "apps/host/ui/popover.hpp"
#include "apps/host/ui/setup_steps.hpp"
#include "apps/host/ui/setup_window.hpp"
#include "apps/host/ui/theme.hpp"
#include "tests/apps/host/ui/popover/x_desktop.hpp"
#include "tests/servers/child_process.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;
using hostapp::Phase;
using hostapp::Screen;

// Used for a connected and for a paired device, to put pressure on rows that hold a name beside
// other controls.
const std::string longName = "Ann's extraordinarily long-named tablet in the upstairs study";

// Writes size before position, so a 380 by 600 rectangle at x 10, y 20 reads "380x600+10+20".
std::string shown(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

// Names a widget for a failure message by its class and the first 40 characters of its text. A
// button without text goes by its accessible name, and a widget that is neither button nor label
// gets empty quotes.
std::string nameOf(const QWidget* widget) {
    QString text;
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        text = button->text().isEmpty() ? button->accessibleName() : button->text();
    } else if (auto* label = qobject_cast<const QLabel*>(widget)) {
        text = label->text();
    }
    return std::string(widget->metaObject()->className()) + " \"" + text.left(40).toStdString() + "\"";
}

// The widget a scroll area scrolls: what lies beyond it is reached by scrolling, not cut.
bool isScrolledContent(const QWidget* widget) {
    // QScrollArea puts its content inside a viewport widget, so the area is the content's
    // grandparent. A widget deeper inside the content does not match.
    const QWidget* viewport = widget->parentWidget();
    auto* area = viewport ? qobject_cast<const QScrollArea*>(viewport->parentWidget()) : nullptr;
    return area && area->widget() == widget;
}

// What a person would find wrong in a shown top-level window.
std::vector<std::string> faultsIn(QWidget* window) {
    std::vector<std::string> faults;
    auto fault = [&](const QWidget* widget, const std::string& what) { faults.push_back(nameOf(widget) + ": " + what); };
    // The available geometry leaves out space reserved by panels, and the frame geometry below
    // includes the window manager's borders, so a title bar pushed off the screen counts as well.
    const QRect room = window->screen()->availableGeometry();
    if (!room.contains(window->frameGeometry()))
        faults.push_back("window " + shown(window->frameGeometry()) + " is not inside the screen's " + shown(room));
    for (auto* widget : window->findChildren<QWidget*>()) {
        // Asks whether the widget would show along with this window, so pages and rows hidden on
        // purpose are passed over.
        if (!widget->isVisibleTo(window)) continue;
        auto* button = qobject_cast<QAbstractButton*>(widget);
        auto* label = qobject_cast<QLabel*>(widget);
        // Limits the checks to buttons and to labels with text; plain containers and empty labels
        // have nothing to cut short.
        if (!button && !(label && !label->text().isEmpty())) continue;
        if (widget->width() <= 0 || widget->height() <= 0) {
            // One message is enough for a widget without size, so the checks that depend on its
            // size are skipped.
            fault(widget, "has no size");
            continue;
        }
        // Climbs from the widget to the window and reports the first container that cuts it. The
        // climb ends at a scroll area's content, after checking against that content: the widget
        // must lie inside it, but the content itself may reach past the viewport.
        for (auto* holder = widget->parentWidget(); holder; holder = holder->parentWidget()) {
            const QRect inHolder(widget->mapTo(holder, QPoint(0, 0)), widget->size());
            if (!holder->rect().contains(inHolder)) {
                fault(widget, shown(inHolder) + " is cut by its container " + nameOf(holder) + " " +
                                  shown(holder->rect()));
                break;
            }
            if (holder == window || isScrolledContent(holder)) break;
        }
        if (button && widget->width() < widget->sizeHint().width())
            fault(widget, "is " + std::to_string(widget->width()) + " px wide for its " +
                              std::to_string(widget->sizeHint().width()) + " px of text");
        if (label && !dynamic_cast<ElidedLabel*>(label)) {
            // A wrapping label is judged by the height its text needs at the present width, a
            // single-line label by its width. One pixel is allowed for rounding: a label 40 px
            // high passes when its text needs 41 and fails at 42. An ElidedLabel may be narrower
            // than its text and is left out.
            if (label->wordWrap() ? label->height() + 1 < label->heightForWidth(label->width())
                                  : label->width() + 1 < label->sizeHint().width())
                fault(widget, "its text is cut");
        }
    }
    for (auto* frame : testing::childrenOf<FitsOrScrolls>(window)) {
        if (!frame->isVisibleTo(window)) continue;
        auto* area = frame->scrollArea();
        // Content that is too wide is a fault in itself, while content that is too tall is
        // accepted below as long as a visible scroll bar has a range to move through.
        if (area->widget()->width() > area->viewport()->width())
            fault(frame, "its content is " + std::to_string(area->widget()->width()) + " px wide, the window shows " +
                             std::to_string(area->viewport()->width()));
        if (area->widget()->height() > area->viewport()->height() + 1) {
            auto* bar = area->verticalScrollBar();
            if (!bar->isVisible() || bar->maximum() <= 0 || bar->width() <= 0)
                fault(frame, "its content is taller than the window and does not scroll");
        }
    }
    return faults;
}

// An empty list gives an empty string, so a caller can compare with "" and still get one line per
// fault when the comparison fails.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "\n  " + line;
    return text;
}

QAbstractButton* findShownButton(QWidget* root, const QString& text) {
    return testing::findShown<QAbstractButton>(root, text);
}

void settle() {
    // Handling events can post new ones, such as a layout pass after a text change, hence several
    // rounds. With at most about 20 ms for each of the eight, this is no wait for something slow;
    // the tests use waitFor for that.
    for (int i = 0; i < 8; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class ScreenRig : public testing::OnXTest, public ::testing::WithParamInterface<int> {
  protected:
    // At 2x the larger screen leaves 960 by 540 logical pixels, less than the 600 the popover
    // would like, so that suite also covers a short screen. At 1x the full 1280 by 800 is
    // available.
    velmor::testing::XServer::XvfbOptions screenSize() const override {
        return GetParam() == 2 ? velmor::testing::XServer::XvfbOptions{1920, 1080}
                               : velmor::testing::XServer::XvfbOptions{1280, 800};
    }
    // Qt reads the variable while the application object is built, so setting it later would have
    // no effect.
    void beforeApplication() override { ::setenv("QT_SCALE_FACTOR", scale().c_str(), 1); }
    std::string scale() const { return std::to_string(GetParam()); }

    void SetUp() override {
        // An application left by an earlier test keeps its scale for the life of the process. A
        // test for the other scale would measure the wrong thing, so it is skipped.
        if (QCoreApplication::instance() && qgetenv("QT_SCALE_FACTOR").toStdString() != scale())
            GTEST_SKIP() << "needs a process of its own scale (ctest runs each scale's suite alone)";
        OnXTest::SetUp();
        // A skip inside the base's SetUp returns from that function alone, so it has to be checked
        // here before going on.
        if (IsSkipped()) return;
        // scripts/screens.sh renders both palettes.
        light_ = std::getenv("VELMOR_COLOR_SCHEME") && Theme::desktopScheme() == Theme::Scheme::light;
        // The light palette needs the environment variable to be set as well as a light scheme;
        // otherwise a run is dark, whatever the desktop prefers. The theme and the application's
        // palette are switched together, since widgets that paint in Qt's own way take their
        // colours from the palette.
        Theme::use(light_ ? Theme::light : Theme::dark);
        QApplication::setPalette(Theme::qtPalette());
        auto& v = model.values;
        // The starting point for the tests: a host that is ready, has both permissions and an
        // address, and knows one paired device. Tests change these values before or after opening
        // the popover.
        v.phase = Phase::ready;
        v.canCaptureScreen = true;
        v.isAccessibilityGranted = true;
        v.localAddress = "192.168.1.20";
        v.port = 47860;
        v.now = clock.now;
        v.paired = {testing::pairedDevice(1, "Pad")};
    }

    // The popover as the tray shows it, beside an icon at the top right of the screen.
    PopoverWindow& showPopover() {
        // Builds the popover from the model's present values, so a test can choose the first
        // screen by setting it beforehand.
        popover_ = std::make_unique<PopoverWindow>(PopoverWindow::Kind::popup, model, updater, WindowOpeners{},
                                                   clock.view());
        const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
        // Stands in for the tray icon with a 24 px square in the top right corner, which forces
        // the popover to keep itself inside the right edge.
        popover_->showBeside(QRect(room.right() - 24, room.top(), 24, 24));
        EXPECT_TRUE(testing::waitFor([&] { return popover_->windowHandle() && popover_->windowHandle()->isExposed(); }));
        settle();
        return *popover_;
    }

    // Tests should use this and not the model's own publish, because sizes and visibility are
    // measured right afterwards and the layout has to catch up first.
    void publish() {
        model.publish();
        settle();
    }

    // Checks a shown window and saves what the X server shows of it; gives that picture.
    QImage look(QWidget* window, const std::string& state) {
        // A window the X server has not shown yet grabs as black.
        EXPECT_TRUE(testing::waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }))
            << state << " is not shown";
        settle();
        SCOPED_TRACE(state);
        // Comparing the joined text makes a failure print the whole list of faults. It does not
        // end the test, so the picture is still taken and saved for a look at what went wrong.
        EXPECT_EQ(joined(faultsIn(window)), "") << "in " << state << " at " << scale() << "x";
        // Reads the window back from the X server instead of asking the widget to paint itself, so
        // the picture holds what reached the screen, in device pixels at 2x.
        const QPixmap picture = window->screen()->grabWindow(window->winId());
        // A variable that is set but empty counts as not set, so nothing is saved then.
        if (const char* folder = std::getenv("VELMOR_SCREENS_DIR"); folder && *folder) {
            const auto path =
                std::filesystem::path(folder) / ((light_ ? "light-" : "") + scale() + "x-" + state + ".png");
            // The state's name becomes part of the file name, such as "light-2x-main-ready.png" or
            // "1x-main-ready.png", so two looks with the same name would overwrite each other.
            EXPECT_TRUE(picture.save(QString::fromStdString(path.string()))) << path;
        }
        return picture.toImage();
    }

    // The control, focused by the keyboard, looks different from the same control without the focus.
    void expectFocusMark(QWidget* control) {
        control->window()->activateWindow();
        // The result is not checked here: if the window does not become active, the focus
        // assertion below fails and names the control.
        testing::waitFor([&] { return control->window()->isActiveWindow(); }, 3s);
        // The control may hold the focus already, and both pictures would then be the same.
        control->clearFocus();
        settle();
        const QImage without = control->grab().toImage();
        // Tab as the reason matters, because a control may draw its mark for keyboard focus and
        // leave it out after a click.
        control->setFocus(Qt::TabFocusReason);
        settle();
        // A failed assertion leaves this helper alone; the calling test carries on with its next
        // control.
        ASSERT_TRUE(control->hasFocus()) << nameOf(control);
        EXPECT_NE(control->grab().toImage(), without) << nameOf(control) << " draws no focus mark";
    }

    testing::FakeModel model;
    testing::FakeClock clock;
    testing::FakeUpdater updater;
    // Declared after the model, the clock and the updater, which it is built on, so that it is
    // destroyed before them.
    std::unique_ptr<PopoverWindow> popover_;
    bool light_ = false;
};

// Whether all of the widget is on show: inside every container up to its window (a scroll area's viewport
// included, so a control scrolled away is not in view), and the window inside the screen.
std::string notInView(QWidget* widget) {
    QWidget* window = widget->window();
    if (!widget->isVisibleTo(window)) return nameOf(widget) + " is hidden";
    const QRect room = window->screen()->availableGeometry();
    if (!room.contains(window->frameGeometry()))
        return "its window " + shown(window->frameGeometry()) + " is not inside the screen's " + shown(room);
    // Unlike the climb in faultsIn, this one does not stop at scrolled content but goes on through
    // the viewport to the window. An empty result means that the whole widget is in view.
    for (auto* holder = widget->parentWidget(); holder; holder = holder->parentWidget()) {
        const QRect inHolder(widget->mapTo(holder, QPoint(0, 0)), widget->size());
        if (!holder->rect().contains(inHolder))
            return nameOf(widget) + " " + shown(inHolder) + " is cut by " + nameOf(holder) + " " + shown(holder->rect());
        if (holder == window) break;
    }
    return "";
}

TEST_P(ScreenRig, MainScreenInEachStateShowsEveryControlOrScrollsToIt) {
    auto& window = showPopover();
    look(&window, "main-ready");
    // Kept for comparison with the taller state below, which is reached while the same popover
    // stays open.
    const int plainHeight = window.height();

    // A command-line link, and a device with a long name, while the popover is open.
    model.values.commandLinePairing = hostapp::CommandLinePairing{clock.now + 299s, 7};
    model.values.connected = {{testing::deviceID(1), longName, false, {}}};
    publish();
    look(&window, "main-link-and-long-name");
    EXPECT_EQ(window.width(), 380);
    // Where the first state already fills the height limit, as can happen on the short 2x screen,
    // the window cannot grow and has to scroll instead.
    EXPECT_TRUE(window.height() > plainHeight || window.view()->frame()->scrolls())
        << "the popover does not follow its content";

    model.values.commandLinePairing.reset();
    model.values.connected = testing::connectedDevices(2);
    publish();
    look(&window, "main-two-connected");
    model.values.connected = testing::connectedDevices(5);
    model.values.canCaptureScreen = false;
    publish();
    look(&window, "main-five-connected-permission-missing");

    // Clears what SetUp filled in too, the address and the paired device included. The permissions
    // have to be granted again below, or the missing-permission rows would mix into this state.
    model.values = {};
    model.values.phase = Phase::failed;
    model.values.startFailure = hostsystem::StartFailure::devicesFileChanged;
    model.file = "/home/owner/.local/share/Velmor/paired-devices.json";
    model.values.canCaptureScreen = true;
    model.values.isAccessibilityGranted = true;
    publish();
    look(&window, "main-failed-start");

    model.values.phase = Phase::ready;
    // The address has been empty since the reset above, so taking away the failure is enough to
    // reach the state without a network. That is also why pairing is blocked in the checks that
    // follow.
    model.values.startFailure.reset();
    model.values.cannotKeepAwake = true;
    publish();
    look(&window, "main-no-network");
    auto* main = window.view()->mainScreen();
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(main->pairButton()->isEnabled());
    EXPECT_TRUE(main->pairingBlockedLabel()->isVisibleTo(&window));
    EXPECT_FALSE(main->permissions()->isVisibleTo(&window));
}

// A short main screen (no paired device, no update row, the guide's offer gone) reads as one list: the menu
// rows follow the addresses at the screen's own spacing, with no empty band between sections.
TEST_P(ScreenRig, AShortMainScreenLeavesNoBandBetweenItsSections) {
    // Everything up to the popover's creation applies to its first screen. It opens on the pairing
    // screen and then turns to the main one, so the short content has to settle in a window that
    // was sized for something else.
    model.values.paired.clear();
    updater.usable = false;
    model.values.screen = Screen::pairing;
    model.values.pairing = testing::pairingOffer(clock.now + 300s);
    auto& window = showPopover();
    model.values.screen = Screen::main;
    model.values.pairing.reset();
    publish();
    look(&window, "main-short");
    auto* main = window.view()->mainScreen();
    ASSERT_NE(main, nullptr);
    const auto rows = main->shownMenuRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()->text(), QStringLiteral("Display while connected"));
    // Both edges are mapped into the window's coordinates, because the two widgets may have
    // different parents. With the addresses ending at 200, a menu that starts at 214 passes and
    // one at 215 fails.
    const int addressesEnd = main->addresses()->mapTo(&window, QPoint(0, main->addresses()->height())).y();
    const int menuTop = rows.front()->mapTo(&window, QPoint(0, 0)).y();
    EXPECT_LE(menuTop - addressesEnd, 14) << "a band of " << menuTop - addressesEnd
                                          << " px between \"Local\" and the menu rows";
}

TEST_P(ScreenRig, SubScreensFitOrScrollAndBackReturnsToTheMainScreensHeight) {
    auto& window = showPopover();
    // The height of the main screen with SetUp's values, which the popover must come back to at
    // the end.
    const int mainHeight = window.height();

    model.values.paired = {testing::pairedDevice(1, longName), testing::pairedDevice(2, "Pad")};
    model.values.connected = testing::connectedDevices(1);
    model.values.screen = Screen::devices;
    publish();
    look(&window, "devices-two");
    auto* devices = window.view()->devicesScreen();
    ASSERT_NE(devices, nullptr);
    ASSERT_EQ(devices->rows().size(), 2u);
    // The press opens the question in place of the plain row, and the long name has to fit in
    // there as well.
    findShownButton(devices->rows()[0], "Unpair")->click();
    settle();
    look(&window, "devices-confirm-long-name");

    // Adds devices 3 to 8 to the two above, eight in all, enough to press on the height limit.
    for (std::uint8_t i = 3; i <= 8; ++i) model.values.paired.push_back(testing::pairedDevice(i, "Tablet " + std::to_string(i)));
    publish();
    look(&window, "devices-eight");

    model.values.screen = Screen::display;
    publish();
    look(&window, "display");
    auto* display = window.view()->displayScreen();
    ASSERT_NE(display, nullptr);
    for (auto* row : display->rows()) EXPECT_GT(row->height(), 40) << nameOf(row);

    model.values.screen = Screen::pairing;
    const auto offer = testing::pairingOffer(clock.now + 300s);
    model.values.pairing = offer;
    publish();
    // Scans the picture of the whole window, so the code must be readable among everything around
    // it and be the one code there.
    EXPECT_EQ(testing::scanQR(look(&window, "pairing")), std::vector<std::string>{offer.link})
        << "the pairing screen shows nothing a phone can scan";

    model.values.screen = Screen::main;
    model.values.pairing.reset();
    // Puts back the paired device SetUp had; with other content the heights could differ for a
    // good reason.
    model.values.paired = {testing::pairedDevice(1, "Pad")};
    model.values.connected.clear();
    publish();
    look(&window, "main-after-back");
    EXPECT_EQ(window.height(), mainHeight) << "the popover keeps the sub-screen's height";
}

TEST_P(ScreenRig, KeyboardFocusIsDrawnAndEscapeGoesBack) {
    auto& window = showPopover();
    auto* main = window.view()->mainScreen();
    ASSERT_NE(main, nullptr);
    // One control of each kind on this screen: a button, a switch and a menu row, which each have
    // to make their focus visible.
    expectFocusMark(main->pairButton());
    expectFocusMark(main->switches()[0]->toggle());
    expectFocusMark(main->shownMenuRows().back());

    // The first Tab reaches the first control, which shows that it has the focus.
    window.view()->setFocus();
    // The key travels through the X server like a real press and arrives some time later, so the
    // effect is waited for.
    ASSERT_TRUE(testing::xdotool({"key", "Tab"}));
    ASSERT_TRUE(testing::waitFor([&] { return QApplication::focusWidget() == main->pairButton(); }, 5s))
        << (QApplication::focusWidget() ? nameOf(QApplication::focusWidget()) : std::string("no focus"));

    model.values.screen = Screen::devices;
    publish();
    expectFocusMark(window.view()->devicesScreen()->header()->backButton());
    look(&window, "devices-back-focused");
    // Leaves the list empty, so that its first entry is the call Escape causes.
    model.calls.clear();
    ASSERT_TRUE(testing::xdotool({"key", "Escape"}));
    ASSERT_TRUE(testing::waitFor([&] { return !model.calls.empty(); }, 5s));
    EXPECT_EQ(model.calls.front(), "setScreen 0");
    EXPECT_TRUE(window.isVisible()) << "Escape on a sub-screen closed the popover";

    model.values.screen = Screen::display;
    publish();
    expectFocusMark(window.view()->displayScreen()->rows()[0]);
}

TEST_P(ScreenRig, WindowsFitTheScreenAndCloseWithEscapeOrCtrlW) {
    SetupWindow guide(model, clock.view());
    model.values.canCaptureScreen = true;
    const auto offer = testing::pairingOffer(clock.now + 300s);
    for (int step = 0; step < hostapp::setupStepCount; ++step) {
        const bool last = step == hostapp::setupStepCount - 1;
        model.values.setupStep = static_cast<hostapp::SetupStep>(step);
        // The offer exists on the last step alone, so the earlier steps are drawn without one. The
        // same offer is kept for the scan, which compares its link.
        model.values.pairing = last ? std::optional(offer) : std::nullopt;
        guide.show();
        publish();
        // The steps count from 0 and the picture names from 1, so step 0 is saved as
        // "setup-guide-step-1".
        const auto picture = look(guide.window(), "setup-guide-step-" + std::to_string(step + 1));
        if (last) {
            // Even on a short screen the step opens with its code in view: nobody has to scroll for it.
            auto* pair = dynamic_cast<PairStep*>(guide.view()->stepView());
            ASSERT_NE(pair, nullptr);
            EXPECT_EQ(notInView(pair->code()), "") << "at " << scale() << "x";
            EXPECT_EQ(notInView(pair->remaining()), "") << "at " << scale() << "x";
            EXPECT_EQ(testing::scanQR(picture), std::vector<std::string>{offer.link})
                << "the guide's last step shows nothing a phone can scan";
        }
    }
    // xdotool's keys go to the active window, so pressing before the guide is active would send
    // Escape elsewhere.
    ASSERT_TRUE(testing::waitFor([&] { return guide.window()->isActiveWindow(); }, 5s));
    ASSERT_TRUE(testing::xdotool({"key", "Escape"}));
    EXPECT_TRUE(testing::waitFor([&] { return !guide.isOpen(); }, 5s)) << "Escape left the setup guide open";

    CheckSetupWindow check(model);
    model.values.anywhereChoice = true;
    check.show();
    publish();
    look(check.window(), "check-setup");
    ASSERT_TRUE(testing::waitFor([&] { return check.window()->isActiveWindow(); }, 5s));
    ASSERT_TRUE(testing::xdotool({"key", "ctrl+w"}));
    EXPECT_TRUE(testing::waitFor([&] { return !check.isOpen(); }, 5s)) << "Ctrl+W left Check Setup open";

    LicencesWindow licences;
    licences.show();
    // This window's pointer is null while it is closed, so it is tested before use here, and its
    // return to null is what shows below that Escape worked.
    ASSERT_TRUE(testing::waitFor([&] { return licences.window() && licences.window()->isVisible(); }));
    look(licences.window(), "licences");
    ASSERT_TRUE(testing::waitFor([&] { return licences.window()->isActiveWindow(); }, 5s));
    ASSERT_TRUE(testing::xdotool({"key", "Escape"}));
    EXPECT_TRUE(testing::waitFor([&] { return !licences.window(); }, 5s)) << "Escape left Licences open";
}

// The controls Tab reaches in a window, in the order it reaches them.
std::vector<QWidget*> tabStops(QWidget* window) {
    std::vector<QWidget*> stops;
    // Qt's focus chain is a ring through all the window's widgets, so the walk ends when it comes
    // back to the window.
    for (QWidget* at = window->nextInFocusChain(); at && at != window; at = at->nextInFocusChain()) {
        // The policy is a set of flags: a control with StrongFocus contains TabFocus and counts,
        // one with ClickFocus does not. Hidden and disabled controls stay in the ring but Tab
        // passes over them.
        if ((at->focusPolicy() & Qt::TabFocus) && at->isVisibleTo(window) && at->isEnabled()) stops.push_back(at);
    }
    return stops;
}

TEST_P(ScreenRig, TheActionRowStaysInViewWhileOnlyTheContentScrolls) {
    SetupWindow guide(model, clock.view());
    // One state of the guide: the name for its picture, the step to show, the changes to the model
    // that bring the state about, and the buttons that must be in view.
    struct Step {
        const char* state;
        hostapp::SetupStep step;
        std::function<void(HostModelState&)> facts;
        std::vector<QString> buttons;
    };
    const Step steps[] = {
        {"setup-guide-capture-missing", hostapp::SetupStep::screenRecording,
         [](HostModelState& v) {
             v.canCaptureScreen = false;
             v.hasAskedForScreenRecording = true;
         },
         {QStringLiteral("Check Again"), QStringLiteral("Quit and reopen Velmor"), QStringLiteral("Skip for now")}},
        {"setup-guide-consent", hostapp::SetupStep::anywhere, [](HostModelState&) {},
         {QStringLiteral("Turn On"), QStringLiteral("Back"), QStringLiteral("Not Now")}},
        {"setup-guide-pair-offer", hostapp::SetupStep::pair,
         [this](HostModelState& v) {
             v.paired.clear();
             v.pairing = testing::pairingOffer(clock.now + 300s);
         },
         {QStringLiteral("Back"), QStringLiteral("Finish later")}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.state);
        model.values.setupStep = step.step;
        // Changes are made to the shared model and stay for the steps after it, so the missing
        // permission from the first entry still holds in the later ones. A new entry has to set
        // each fact it depends on.
        step.facts(model.values);
        guide.show();
        publish();
        look(guide.window(), step.state);
        for (const auto& text : step.buttons) {
            auto* button = findShownButton(guide.window(), text);
            ASSERT_NE(button, nullptr) << text.toStdString();
            // A button inside the scrolled content would be cut by the viewport on a short screen,
            // so this holds when the row of buttons stands outside the scrolling part.
            EXPECT_EQ(notInView(button), "") << text.toStdString() << " at " << scale() << "x";
        }
    }

    CheckSetupWindow check(model);
    model.values.anywhereChoice = true;
    check.show();
    publish();
    look(check.window(), "check-setup-button-in-view");
    EXPECT_EQ(notInView(check.view()->button()), "") << "at " << scale() << "x";
}

TEST_P(ScreenRig, EachTabStopOfThePopoverShowsItsFocusMark) {
    auto& window = showPopover();
    // Moving the focus leaves the model alone, so the list of stops stays valid throughout the
    // loop. After the change of screen below it is gathered again.
    for (auto* stop : tabStops(&window)) expectFocusMark(stop);

    model.values.screen = Screen::pairing;
    model.values.pairing = testing::pairingOffer(clock.now + 300s);
    model.values.typedPairing.isWired = true;
    model.values.typedPairing.code = "7K3Q 9XMD 2PLA 4TRE";
    publish();
    const auto stops = tabStops(&window);
    auto* copy = findShownButton(&window, QStringLiteral("Copy link"));
    ASSERT_NE(copy, nullptr);
    // The loop below tests the stops that were found and would not notice a missing one, so the
    // copy button's place among them is checked by itself.
    EXPECT_NE(std::find(stops.begin(), stops.end(), copy), stops.end());
    for (auto* stop : stops) expectFocusMark(stop);
    look(&window, "pairing-typed-code");
}

TEST_P(ScreenRig, TheKeyboardFindsItsWayThroughScreensAndWindows) {
    auto& window = showPopover();
    auto* main = window.view()->mainScreen();
    ASSERT_NE(main, nullptr);
    // Space on a menu row opens its screen, whose first control takes the focus.
    MenuRow* displayRow = nullptr;
    // Looks the row up by its text, since its position depends on which other rows are shown.
    for (auto* row : main->shownMenuRows())
        if (row->text() == QStringLiteral("Display while connected")) displayRow = row;
    ASSERT_NE(displayRow, nullptr);
    window.activateWindow();
    ASSERT_TRUE(testing::waitFor([&] { return window.isActiveWindow(); }, 5s));
    displayRow->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(testing::xdotool({"key", "space"}));
    // The fake model stores the requested screen at once, but the popover follows at the publish
    // below, so the new screen can be asked for after that.
    ASSERT_TRUE(testing::waitFor([&] { return model.values.screen == Screen::display; }, 5s));
    publish();
    auto* display = window.view()->displayScreen();
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(testing::waitFor([&] { return QApplication::focusWidget() == display->header()->backButton(); }, 5s))
        << (QApplication::focusWidget() ? nameOf(QApplication::focusWidget()) : std::string("no focus"));

    // Mirrored and Separate are one radio group: one Tab stop, and the arrow keys move the choice.
    auto stops = tabStops(&window);
    // A radio group keeps one Tab stop by giving the unchosen row no Tab focus, so the stops must
    // hold the first row, which is chosen at the start, and not the second.
    EXPECT_NE(std::find(stops.begin(), stops.end(), display->rows()[0]), stops.end());
    EXPECT_EQ(std::find(stops.begin(), stops.end(), display->rows()[1]), stops.end()) << "the unchosen row is a Tab stop";
    display->rows()[0]->setFocus(Qt::TabFocusReason);
    model.calls.clear();
    ASSERT_TRUE(testing::xdotool({"key", "Down"}));
    ASSERT_TRUE(testing::waitFor([&] { return !model.calls.empty(); }, 5s));
    EXPECT_EQ(model.calls.front(), "setDisplayLayout " + std::string(hostsystem::rawValue(hostsystem::DisplayLayoutChoice::separate)));
    // The focus has to move along with the choice: left on the first row, it would sit on one that
    // is no longer a Tab stop.
    EXPECT_EQ(QApplication::focusWidget(), display->rows()[1]);
    publish();
    look(&window, "display-separate-by-arrow");
    // Takes the popover out of the way so that the guide can become active and receive the keys.
    window.hide();

    // The guide reads from the top down.
    SetupWindow guide(model, clock.view());
    model.values.setupStep = hostapp::SetupStep::reachability;
    guide.show();
    publish();
    ASSERT_TRUE(testing::waitFor([&] { return guide.window()->isActiveWindow(); }, 5s));
    // From the switch at the top, Tab visits the step's controls and then its buttons, top to bottom.
    auto* step = dynamic_cast<ReachabilityStep*>(guide.view()->stepView());
    ASSERT_NE(step, nullptr);
    step->opensAtLogin()->toggle()->setFocus(Qt::TabFocusReason);
    // Collects each control the focus lands on, beginning with the switch at the top, with the
    // names kept alongside to print the order when a check fails.
    std::vector<QWidget*> visited{step->opensAtLogin()->toggle()};
    std::vector<std::string> order{nameOf(visited.back())};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(testing::xdotool({"key", "Tab"}));
        // Waits for the focus to leave the last control before the next press, so that each Tab
        // gives one entry.
        ASSERT_TRUE(testing::waitFor([&] { return QApplication::focusWidget() != visited.back(); }, 5s));
        visited.push_back(QApplication::focusWidget());
        order.push_back(nameOf(visited.back()));
    }
    EXPECT_EQ(visited[1], step->keepsReachable()->toggle()) << joined(order);
    EXPECT_EQ(visited[2], guide.view()->buttons()->primary()) << joined(order);
    guide.close();

    // Check Setup starts at its button; while a run keeps it disabled, the button takes the focus once it ends.
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "a run under way" : "no run");
        // Has to be set before the window is built, so that in the second round the window opens
        // with its button disabled.
        model.checkRunning = running;
        model.values.anywhereChoice = true;
        CheckSetupWindow check(model);
        check.show();
        publish();
        ASSERT_TRUE(testing::waitFor([&] { return check.window()->isActiveWindow(); }, 5s));
        if (running) {
            // Ends the run while the window is open and active; a disabled button cannot hold the
            // focus, so it must be handed over at this point.
            model.checkRunning = false;
            publish();
        }
        EXPECT_TRUE(testing::waitFor([&] { return QApplication::focusWidget() == check.view()->button(); }, 5s))
            << (QApplication::focusWidget() ? nameOf(QApplication::focusWidget()) : std::string("no focus"));
        check.window()->close();
        settle();
    }
}

TEST_P(ScreenRig, TheLightPopoverHasAnEdgeOnALightDesktop) {
    // Overrides the palette SetUp chose, before the popover is built, so that it is drawn in light
    // colours from the start.
    Theme::use(Theme::light);
    QApplication::setPalette(Theme::qtPalette());
    auto& window = showPopover();
    look(&window, "light-edge");
    // The picture is in device pixels, so at 2x its last column lies at about twice the popover's
    // logical width. The scale is divided out again in the message alone.
    const QImage drawn = window.screen()->grabWindow(window.winId()).toImage();
    const int scale = GetParam();
    // The edge against a white desktop: the left and right columns, the top and bottom rows.
    for (const QPoint at : {QPoint(0, drawn.height() / 2), QPoint(drawn.width() - 1, drawn.height() / 2),
                            QPoint(drawn.width() / 2, 0), QPoint(drawn.width() / 2, drawn.height() - 1)}) {
        const QColor edge = testing::pixel(drawn, at.x(), at.y());
        // Lightness runs from 0 to 255 and white is 255, so below 200 the line is clearly darker
        // than a white desktop beside it.
        EXPECT_LT(edge.lightness(), 200) << "no edge at " << at.x() / scale << "," << at.y() / scale << ": "
                                         << testing::describe(edge);
    }
    // The theme belongs to the process and not to the fixture, so it is put back for whatever runs
    // next.
    Theme::use(Theme::dark);
    QApplication::setPalette(Theme::qtPalette());
}

// The luminance contrast of two colours (1 to 21).
double contrast(const QColor& a, const QColor& b) {
    // Undoes the sRGB curve, since luminance has to be added up from linear values; very dark
    // channels follow the curve's straight part.
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto luminance = [&](const QColor& c) {
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The added 0.05 keeps the division defined for black. White on black gives 1.05 / 0.05 = 21,
    // and two equal colours give 1, whichever comes first.
    const double x = luminance(a) + 0.05;
    const double y = luminance(b) + 0.05;
    return std::max(x, y) / std::min(x, y);
}

TEST_P(ScreenRig, ScrollBarHandlesStandOutFromTheirTrack) {
    // Adds 23 devices to the one from SetUp, and the assertion below confirms that 24 are too many
    // to fit without scrolling at either scale.
    for (std::uint8_t i = 2; i <= 24; ++i) model.values.paired.push_back(testing::pairedDevice(i, "Tablet " + std::to_string(i)));
    model.values.screen = Screen::devices;
    auto& window = showPopover();
    ASSERT_TRUE(window.view()->frame()->scrolls());
    look(&window, "devices-scrolling");
    LicencesWindow licences;
    licences.show();
    ASSERT_TRUE(testing::waitFor([&] { return licences.window() && licences.window()->isVisible(); }));
    settle();
    std::vector<QScrollBar*> bars{window.view()->frame()->scrollArea()->verticalScrollBar()};
    for (auto* bar : licences.window()->findChildren<QScrollBar*>())
        if (bar->isVisible() && bar->orientation() == Qt::Vertical) bars.push_back(bar);
    // The popover's bar and at least one from the licences window; fewer would mean that a window
    // is being left untested.
    ASSERT_GE(bars.size(), 2u);
    for (auto* bar : bars) {
        const QImage drawn = bar->grab().toImage();
        // The track is what the bar shows most; the handle is the colour farthest from it.
        std::map<QRgb, int> counts;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) ++counts[drawn.pixel(x, y)];
        const QColor track(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                               return a.second < b.second;
                           })->first);
        double best = 1;
        // A colour with fewer pixels than one full row of the bar is ignored, so the few blended
        // pixels at the handle's rounded ends cannot pass for the handle. In a bar 10 px wide a
        // colour needs 10 pixels to count.
        for (const auto& [colour, count] : counts)
            if (count >= drawn.width()) best = std::max(best, contrast(QColor(colour), track));
        EXPECT_GE(best, 3.0) << nameOf(bar->window()) << ": the handle barely stands out from "
                             << testing::describe(track);
    }
}

// Text meant to keep its columns (addresses, paths, the licences) is drawn in the monospaced face this
// computer's font configuration gives the program, as the program draws it.
TEST_P(ScreenRig, MonospacedTextIsDrawnInTheFaceThisComputerGivesTheProgram) {
    // Asks fontconfig for the first family it would give for "monospace". The child is pointed at
    // the system's configuration file, so the expected answer comes from this computer's own
    // setup.
    const auto matched = velmor::testing::runChild({"/usr/bin/fc-match", "-f", "%{family[0]}", "monospace"},
                                                  {{"FONTCONFIG_FILE", "/etc/fonts/fonts.conf"}});
    ASSERT_EQ(matched.status, 0) << matched.err;
    ASSERT_FALSE(matched.out.empty());

    auto& popover = showPopover();
    LicencesWindow licences;
    licences.show();
    ASSERT_TRUE(testing::waitFor([&] { return licences.window() && licences.window()->isVisible(); }));
    settle();
    int monospaced = 0;
    // The popover holds the address and the other window the long licence texts, so the check
    // covers small and large uses of the face.
    for (QWidget* window : {static_cast<QWidget*>(&popover), licences.window()}) {
        for (auto* widget : window->findChildren<QWidget*>()) {
            // Finds the widgets by the style hint on their font, which also catches one that asks
            // for a monospaced face but is given another.
            if (!widget->isVisibleTo(window) || widget->font().styleHint() != QFont::Monospace) continue;
            ++monospaced;
            // QFont holds what was asked for; QFontInfo tells which font is really used after
            // matching, and that is what has to agree.
            const QFontInfo drawn(widget->font());
            EXPECT_EQ(drawn.family().toStdString(), matched.out) << nameOf(widget);
            EXPECT_TRUE(drawn.fixedPitch()) << nameOf(widget);
        }
    }
    // Without a count, the loop would pass when no widget carries the hint at all.
    EXPECT_GE(monospaced, 2) << "the address and the licences' text";
}

// One suite per scale: ctest runs a suite in one process, and a process has one scale.
std::string scaleName(const ::testing::TestParamInfo<int>& info) {
    // Names the parameter at the end of a test's full name, so a 2x test is listed as
    // "Scale2x/ScreenRig." followed by the test and "/2x".
    return std::to_string(info.param) + "x";
}
INSTANTIATE_TEST_SUITE_P(Scale1x, ScreenRig, ::testing::Values(1), scaleName);
INSTANTIATE_TEST_SUITE_P(Scale2x, ScreenRig, ::testing::Values(2), scaleName);

}  // namespace
}  // namespace velmor::hostui
