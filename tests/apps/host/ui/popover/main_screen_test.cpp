// The main screen over a fake model: status, cards, permissions, switches, addresses and menu rows.
#include "apps/host/ui/main_screen.hpp"

#include <gtest/gtest.h>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;
using hostapp::Phase;

// Drives a MainScreen from a fake model and checks both directions between them. State goes in
// through model.values: a test changes them, calls update(), and reads the widgets. Clicks come
// out as lines of text, either in model.calls, where the fake model logs requests such as
// "setScreen 2", or in opened, where the window openers leave their names. Because the screen is
// refreshed only when a test says so, a check placed between a click and the next update() sees
// what the screen did by itself.
class MainScreenTest : public testing::ViewTest {
  protected:
    // Starts from a ready host with both permissions, a local address and a port, so a test sets
    // only what differs. The openers are filled before the screen is made because its constructor
    // takes them. Nothing here refreshes the screen, so a test calls update() before it reads
    // widgets.
    void SetUp() override {
        ViewTest::SetUp();
        model.values.phase = Phase::ready;
        model.values.canCaptureScreen = true;
        model.values.isAccessibilityGranted = true;
        model.values.localAddress = "192.168.1.20";
        model.values.port = 47860;
        // Looks at guideOpen at the moment it is called, so a test can flip the flag after the
        // screen exists.
        openers.isSetupGuideOpen = [this] { return guideOpen; };
        openers.showSetupGuide = [this] { opened.push_back("setup guide"); };
        openers.showCheckSetup = [this] { opened.push_back("check setup"); };
        openers.showLicences = [this] { opened.push_back("licences"); };
        screen = std::make_unique<MainScreen>(model, updater, openers);
        // The width matters to the address test, which checks that a long address stays inside it.
        screen->resize(344, 700);
        screen->show();
    }
    // Qt posts layout work as events, so they are run here. Without that, sizes and positions read
    // right after a refresh could be old.
    void update() {
        screen->refresh(model.values);
        testing::processEvents();
    }
    std::vector<std::string> menuTitles() {
        std::vector<std::string> titles;
        for (auto* row : screen->shownMenuRows()) titles.push_back(row->text().toStdString());
        return titles;
    }
    // Searches only the rows on show, so null means hidden as well as unknown. A caller that
    // clicks the result needs the row to be on the screen.
    MenuRow* menuRow(const std::string& title) {
        for (auto* row : screen->shownMenuRows())
            if (row->text().toStdString() == title) return row;
        return nullptr;
    }

    testing::FakeUpdater updater;
    WindowOpeners openers;
    bool guideOpen = false;
    std::vector<std::string> opened;
    // Declared last and so destroyed first, while the updater, the openers and the base class's
    // model that it was given still exist.
    std::unique_ptr<MainScreen> screen;
};

TEST_F(MainScreenTest, StatusAndDotPerPhase) {
    struct Case {
        Phase phase;
        bool granted;
        int devices;
        const char* text;
        bool dot;
        bool pairEnabled;
    };
    // A refused capture outranks the device count: with two devices connected the text is still
    // "Cannot capture the screen" and the dot is off. The pair button stays on in that case, as it
    // follows the phase and not the capture permission.
    for (const Case& c : {Case{Phase::starting, true, 0, "Starting", false, false},
                          Case{Phase::ready, true, 1, "Ready \u00B7 1 device connected", true, true},
                          Case{Phase::ready, false, 2, "Cannot capture the screen", false, true},
                          Case{Phase::alreadyRunning, true, 0, "Velmor is already open", false, false},
                          Case{Phase::failed, true, 0, "Could not start", false, false}}) {
        model.values.phase = c.phase;
        model.values.canCaptureScreen = c.granted;
        model.values.connected = testing::connectedDevices(c.devices);
        update();
        EXPECT_EQ(screen->statusLabel()->text().toStdString(), c.text);
        EXPECT_EQ(screen->statusDot()->isOn(), c.dot) << c.text;
        EXPECT_EQ(screen->pairButton()->isEnabled(), c.pairEnabled) << c.text;
    }
    screen->pairButton()->setEnabled(true);
    // The last case left the phase at failed. A disabled Qt button ignores click(), so the screen
    // must be ready again, and still enable the button, before the click can reach the model.
    model.values.phase = Phase::ready;
    update();
    screen->pairButton()->click();
    EXPECT_EQ(model.calls.back(), "startPairing");
}

TEST_F(MainScreenTest, MenuRowsAndTheirValues) {
    update();
    EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Display while connected", "Setup guide",
                                                      "Check for updates\u2026", "Licences", "Quit Velmor"}));
    // Three paired devices, one of them listed as new by its ID, give "3 · 1 new". Having a paired
    // device also adds a row at the front, which takes the menu from five rows to six.
    for (std::uint8_t i = 1; i <= 3; ++i) model.values.paired.push_back(testing::pairedDevice(i, "Pad"));
    model.values.newDevices = {testing::deviceID(2).description()};
    model.values.displayLayout = hostsystem::DisplayLayoutChoice::separate;
    updater.waiting = true;
    update();
    EXPECT_EQ(menuTitles().size(), 6u);
    EXPECT_EQ(menuTitles().front(), "Paired devices");
    EXPECT_EQ(menuRow("Paired devices")->value().value().toStdString(), "3 \u00B7 1 new");
    EXPECT_EQ(menuRow("Display while connected")->value().value().toStdString(), "Separate");
    EXPECT_EQ(menuRow("Check for updates\u2026")->marker().value().toStdString(), "Update available");

    // Updates from the package manager: no row that could only beep.
    updater.usable = false;
    update();
    // The update row goes although an update is still waiting, so being usable decides whether the
    // row exists and waiting only sets its marker. Six rows less one leaves five.
    EXPECT_EQ(menuTitles().size(), 5u);
    EXPECT_EQ(menuRow("Check for updates\u2026"), nullptr);

    // No update() runs between these clicks, so each one must reach the model at once, and
    // calls.back() is the newest request.
    menuRow("Paired devices")->click();
    EXPECT_EQ(model.calls.back(), "setScreen 2");
    menuRow("Display while connected")->click();
    EXPECT_EQ(model.calls.back(), "setScreen 3");
    menuRow("Quit Velmor")->click();
    EXPECT_EQ(model.calls.back(), "quit 2000");
    // This row goes through a window opener, so its trace is in opened and not in model.calls.
    menuRow("Licences")->click();
    EXPECT_EQ(opened.back(), "licences");
}

TEST_F(MainScreenTest, SetupGuideRowStartsAtTheFirstStepOnlyWithoutAWindow) {
    update();
    // With no guide open, one click does two things: it sends the model to step 0 and calls the
    // opener.
    menuRow("Setup guide")->click();
    EXPECT_EQ(model.calls, std::vector<std::string>{"go 0"});
    EXPECT_EQ(opened, std::vector<std::string>{"setup guide"});
    // With the guide open the opener still runs, so opened grows to two, but no second "go 0" is
    // sent. Sending it would throw the user back to the first step.
    guideOpen = true;
    menuRow("Setup guide")->click();
    EXPECT_EQ(model.calls.size(), 1u) << "an open guide keeps its step";
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(MainScreenTest, AddressesWithAndWithoutPort) {
    update();
    EXPECT_TRUE(testing::shown(screen->addresses()));
    EXPECT_EQ(screen->localAddressRow()->addressText().toStdString(), "192.168.1.20:47860");
    EXPECT_FALSE(testing::shown(screen->tailscaleAddressRow()));
    // The address is shown even when there is no port, then without a colon and number after it.
    model.values.port.reset();
    model.values.localAddress.reset();
    model.values.tailscaleAddress = "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240";
    update();
    EXPECT_FALSE(testing::shown(screen->localAddressRow()));
    EXPECT_EQ(screen->tailscaleAddressRow()->addressText().toStdString(),
              "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240");
    // An IPv6 address is full of colons, so once a port follows it needs square brackets to show
    // where the address ends.
    model.values.port = 47860;
    update();
    EXPECT_EQ(screen->tailscaleAddressRow()->addressText().toStdString(),
              "[fd7a:115c:a1e0:ab12:4843:cd96:6258:b240]:47860");
    // Too long for one line beside its label: the address wraps under it, inside the screen.
    auto* row = screen->tailscaleAddressRow();
    EXPECT_LE(row->geometry().right(), screen->width());
    // The port is still set here. With neither address left the whole section is hidden, as a port
    // alone is of no use to anyone.
    model.values.tailscaleAddress.reset();
    update();
    EXPECT_FALSE(testing::shown(screen->addresses()));
}

TEST_F(MainScreenTest, WithoutAnAddressTheScreenSaysWhyPairingCannotStart) {
    update();
    EXPECT_FALSE(testing::shown(screen->pairingBlockedLabel()));
    EXPECT_TRUE(screen->pairButton()->isEnabled());
    // The phase stays ready, so the status text does not change. Only the missing address turns
    // the button off and brings up the label.
    model.values.localAddress.reset();
    update();
    EXPECT_TRUE(testing::shown(screen->pairingBlockedLabel()));
    EXPECT_EQ(screen->statusLabel()->text().toStdString(), "Ready");
    // The button that could do nothing is visibly off, with the reason above it.
    EXPECT_FALSE(screen->pairButton()->isEnabled());
    // Either kind of address is enough: the local one is still missing when the button comes back.
    model.values.tailscaleAddress = "100.64.0.7";
    update();
    EXPECT_TRUE(screen->pairButton()->isEnabled());
}

TEST_F(MainScreenTest, TheReachableSwitchSaysWhenThisComputerCannotBeKeptAwake) {
    update();
    // The pointer is taken once and read again after a second refresh, so the screen has to update
    // this text in place and not build a new one.
    auto* text = screen->keepReachableText();
    EXPECT_EQ(text->caption(), std::optional<QString>("Prevents sleep. The display can still turn off."));
    model.values.cannotKeepAwake = true;
    update();
    // The caption is optional, and the next line dereferences it, so the test must stop here if it
    // is empty.
    ASSERT_TRUE(text->caption());
    EXPECT_TRUE(text->caption()->startsWith("Velmor cannot keep this computer awake here"));
}

TEST_F(MainScreenTest, CheckSetupButtonRules) {
    update();
    EXPECT_FALSE(testing::shown(screen->checkSetupButton())) << "never chosen";
    // The choice has three states: unset, no and yes. Unset and no both hide the button, and only
    // yes shows it.
    model.values.anywhereChoice = false;
    update();
    EXPECT_FALSE(testing::shown(screen->checkSetupButton()));
    model.values.anywhereChoice = true;
    // Set on the model itself and not in values, as checkRunning is below. The screen therefore
    // has to ask the model for it during a refresh, beyond the values it is handed.
    model.anywhereText = "On \u00B7 reachable";
    update();
    EXPECT_TRUE(testing::shown(screen->checkSetupButton()));
    EXPECT_TRUE(screen->checkSetupButton()->isEnabled());
    EXPECT_EQ(screen->anywhereText()->caption().value_or("").toStdString(), "On \u00B7 reachable");
    // One click both opens the window and starts the check. The two traces are in separate logs,
    // so their order is not tested.
    screen->checkSetupButton()->click();
    EXPECT_EQ(opened.back(), "check setup");
    EXPECT_EQ(model.calls.back(), "runSetupCheck");
    // While a check runs the button is disabled, so a click cannot start a second one.
    model.checkRunning = true;
    update();
    EXPECT_FALSE(screen->checkSetupButton()->isEnabled());
}

TEST_F(MainScreenTest, SwitchesShowAndAskTheModel) {
    model.values.keepsReachable = true;
    model.values.opensAtLogin = false;
    model.values.sharesClipboard = true;
    update();
    // The order of the switches is fixed. The titles are compared first because the lines after
    // that pick switches by index.
    const auto& switches = screen->switches();
    ASSERT_EQ(switches.size(), 4u);
    std::vector<std::string> titles;
    // The cast is unchecked, so it holds only while the label of each switch row is a ToggleText.
    for (auto* s : switches) titles.push_back(static_cast<ToggleText*>(s->label())->title().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Keep this computer reachable", "Open at login",
                                                "Share clipboard", "Reach this computer from anywhere"}));
    EXPECT_TRUE(switches[0]->toggle()->isOn());
    EXPECT_FALSE(switches[1]->toggle()->isOn());
    // A click asks for the opposite of what is shown: an on switch asks for 0, an off switch for
    // 1. The switch must not flip by itself, or it would show a state the model has not accepted.
    switches[0]->toggle()->click();
    EXPECT_EQ(model.calls.back(), "setKeepsReachable 0");
    EXPECT_TRUE(switches[0]->toggle()->isOn()) << "until the model says otherwise";
    switches[1]->toggle()->click();
    EXPECT_EQ(model.calls.back(), "setOpensAtLogin 1");
    // The choice was left unset in this test. The switch treats that as off, so the click asks for
    // 1.
    switches[3]->toggle()->click();
    EXPECT_EQ(model.calls.back(), "setReachesFromAnywhere 1");
}

TEST_F(MainScreenTest, ConnectedCardListsDevicesWithTheirRoutes) {
    update();
    EXPECT_FALSE(testing::shown(screen->connectedCard()));
    // The second device has no name, so the card says "Paired device" and its button is named
    // "Disconnect paired device". Each device has a different route, so the three wordings are
    // covered together.
    model.values.connected = {{testing::deviceID(1), "Studio iPad", false, hostapp::ConnectionRoute::local},
                              {testing::deviceID(2), "", true, hostapp::ConnectionRoute::tailscale},
                              {testing::deviceID(3), "Phone", false, hostapp::ConnectionRoute::away}};
    update();
    ASSERT_TRUE(testing::shown(screen->connectedCard()));
    const auto texts = testing::shownTexts(screen->connectedCard());
    EXPECT_EQ(texts, (std::vector<std::string>{"Studio iPad", "Connected on this network", "Paired device",
                                               "Connected over Tailscale", "Phone", "Connected from away"}));
    // Lines stand between devices and not after the last one: three devices give two lines, and
    // two devices give one.
    EXPECT_EQ(testing::childrenOf<Hairline>(screen->connectedCard()).size(), 2u);
    std::vector<std::string> labels;
    for (auto* button : testing::childrenOf<SecondaryButton>(screen->connectedCard()))
        labels.push_back(button->accessibleName().toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"Disconnect Studio iPad", "Disconnect paired device",
                                                "Disconnect Phone"}));
    // The middle button is clicked to show that each button carries the ID of its own device, and
    // not that of the first or last one.
    testing::childrenOf<SecondaryButton>(screen->connectedCard())[1]->click();
    EXPECT_EQ(model.calls.back(), "disconnect " + testing::deviceID(2).description());
    model.values.connected.erase(model.values.connected.begin());
    update();
    EXPECT_EQ(testing::childrenOf<Hairline>(screen->connectedCard()).size(), 1u);
}

TEST_F(MainScreenTest, LinkCardCountsDownAndCancelsItsOwnLinkAtOnce) {
    // The present time and the expiry both come from the fake clock, so the countdown is exact:
    // 245 seconds are 4 minutes and 5 seconds, shown as 4:05.
    model.values.now = clock.now;
    model.values.commandLinePairing = hostapp::CommandLinePairing{clock.now + 245s, 12};
    update();
    ASSERT_TRUE(testing::shown(screen->linkCard()));
    EXPECT_EQ(screen->linkCardDetail()->text().toStdString(),
              "Made from the command line \u00B7 Expires in 4:05");
    screen->linkCancelButton()->click();
    EXPECT_EQ(model.calls.back(), "cancelCommandLinePairing 12");
    // There was no update() since the click, so the screen itself has hidden the card.
    EXPECT_FALSE(testing::shown(screen->linkCard())) << "the card goes before the model clears the link";
    // The values still hold link 12. The screen has to remember which link it cancelled, or this
    // refresh would bring the card back.
    update();
    EXPECT_FALSE(testing::shown(screen->linkCard()));
    // A newer link made meanwhile is shown.
    model.values.commandLinePairing = hostapp::CommandLinePairing{clock.now + 300s, 13};
    // Link 13 is not the cancelled one, so the card returns. Remembering only that something was
    // cancelled would hide it.
    update();
    EXPECT_TRUE(testing::shown(screen->linkCard()));
}

TEST_F(MainScreenTest, PermissionRowsStates) {
    model.values.canCaptureScreen = false;
    model.values.isAccessibilityGranted = false;
    update();
    auto* recording = screen->screenRecordingRow();
    EXPECT_TRUE(testing::shown(recording->reason()));
    EXPECT_EQ(recording->reason()->text().toStdString(),
              "Lets your phone or tablet see this computer's screen. Needs an X display this user may open, with "
              "its MIT-SHM extension.");
    EXPECT_TRUE(testing::shown(recording->allowButton()));
    EXPECT_FALSE(testing::shown(recording->reopenButton()));
    recording->allowButton()->click();
    EXPECT_EQ(model.calls.back(), "request screenRecording");
    // The reopen button appears once permission has been asked for and is still missing. The note
    // waits for one more condition, a failed reopen.
    model.values.hasAskedForScreenRecording = true;
    update();
    EXPECT_TRUE(testing::shown(recording->reopenButton()));
    EXPECT_FALSE(testing::shown(recording->note()));
    model.values.couldNotReopen = true;
    update();
    EXPECT_TRUE(testing::shown(recording->note()));
    recording->reopenButton()->click();
    EXPECT_EQ(model.calls.back(), "relaunch");
    // This permission is missing too, but having asked for screen recording must not give the
    // accessibility row a reopen button.
    EXPECT_FALSE(testing::shown(screen->accessibilityRow()->reopenButton()));
    screen->accessibilityRow()->allowButton()->click();
    EXPECT_EQ(model.calls.back(), "request accessibility");

    // One permission is now given and the other is not. The section stays, and the given one
    // shrinks to "Available" with no reason or button.
    model.values.canCaptureScreen = true;
    update();
    auto* granted = screen->screenRecordingRow();
    EXPECT_TRUE(testing::shown(granted->granted()));
    EXPECT_FALSE(testing::shown(granted->reason()));
    EXPECT_FALSE(testing::shown(granted->allowButton()));
    EXPECT_TRUE(testing::showsText(granted, "Available"));
    EXPECT_TRUE(testing::shown(screen->permissions()));

    // Where the desktop gives both, there is nothing to ask for and no section.
    model.values.isAccessibilityGranted = true;
    update();
    EXPECT_FALSE(testing::shown(screen->permissions()));
    EXPECT_FALSE(testing::showsText(screen.get(), "WHAT VELMOR NEEDS"));
    // The section is hidden, so plain visibility would be false for whatever is inside it.
    // isVisibleTo() asks only about the widgets below the section, which shows that the row itself
    // is in its granted state.
    EXPECT_TRUE(screen->accessibilityRow()->granted()->isVisibleTo(screen->permissions()));
}

TEST_F(MainScreenTest, AMissingNeedIsToldInTheWordsOfThisDesktop) {
    struct Case {
        hostapp::DesktopKind desktop;
        const char* captureReason;
    };
    const Case cases[] = {
        {hostapp::DesktopKind::x11,
         "Lets your phone or tablet see this computer's screen. Needs an X display this user may open, with its "
         "MIT-SHM extension."},
        {hostapp::DesktopKind::gnome,
         "Lets your phone or tablet see this computer's screen. Needs GNOME's screen-cast interface on the "
         "session bus."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.desktop));
        model.values.desktop = c.desktop;
        model.values.canCaptureScreen = false;
        model.values.isAccessibilityGranted = true;
        // Built after the desktop is set, since the fixture's own screen was made in SetUp, before
        // the test could choose one.
        MainScreen shown(model, updater, openers);
        shown.resize(344, 700);
        shown.show();
        shown.refresh(model.values);
        testing::processEvents();
        const auto texts = testing::shownTexts(&shown);
        for (const char* expected : {"Cannot capture the screen", "WHAT VELMOR NEEDS", "Screen capture",
                                     c.captureReason, "Pointer and keyboard", "Available"})
            EXPECT_TRUE(testing::showsText(&shown, expected)) << expected;
        EXPECT_EQ(shown.screenRecordingRow()->allowButton()->text().toStdString(), "Check Again");
        // Nothing of another system: no Screen Recording or Accessibility to grant in a Settings app.
        for (const auto& text : texts) {
            // Looks for each word anywhere in each text on show, so a longer sentence that
            // contains one fails as well.
            for (const char* foreign : {"Screen Recording", "Accessibility", "Settings", "Granted", "Permissions"})
                EXPECT_EQ(text.find(foreign), std::string::npos) << text;
        }
    }
}

TEST_F(MainScreenTest, DrawnOnTheSurfaceWithAMinimumHeight) {
    update();
    EXPECT_GE(screen->minimumHeight(), 564);
    const QImage image = testing::render(screen.get());
    // Holds only while the image has one row of pixels for each unit of the widget's height.
    EXPECT_EQ(image.height(), screen->height());
}

}  // namespace
}  // namespace velmor::hostui
