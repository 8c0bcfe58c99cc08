// The streaming session end to end on GNOME on Wayland: velmor-host on a private headless GNOME compositor
// (mutter with PipeWire and WirePlumber, no X server at all) and a private PulseAudio, and a device made of
// the device-end ClientConnection over QUIC on 127.0.0.1. The device gets a display of its own size on GNOME
// and pictures of it, its pointer and text land on a window there and the clipboard goes both ways; the
// display goes when the device has left, and when the host is killed GNOME removes it and the restore
// watchdog gives the desktop its sound back. A device that asks for this computer's display sees GNOME's own
// monitor and clicks there, and a device moves between its own display and GNOME's monitor and back.

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "apps/host/display/mutter_display_config.hpp"
#include "apps/host/display/mutter_virtual_monitor.hpp"
#include "tests/apps/host/program/host_process.hpp"
#include "tests/apps/host/program/live_device.hpp"
#include "tests/servers/gtk_test_window.hpp"
#include "tests/servers/headless_gnome.hpp"
#include "tests/servers/pulse_server.hpp"
#include "tests/support/decoded_colour.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using namespace velmor::transport;
using namespace velmor::transport::wiring;
using protocol::Message;
using testing::DeviceLoop;
using testing::isNear;
using testing::Received;
using velmor::testing::colourAt;
using velmor::testing::waitUntil;
using testing::secondsSince;
using Clock = std::chrono::steady_clock;

// One computer as its owner has it on GNOME: the headless compositor, PulseAudio with a 1 kHz tone playing on
// "speakers", and velmor-host serving them, all in a network namespace of the test's own, where the test is
// the device. The host's windows go nowhere (Qt's offscreen platform), except where a test puts them on the
// compositor itself (which runs without X, so Wayland is the only platform there is).
class GnomeSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::canMakeNamespaces() || !velmor::testing::HeadlessGnome::isInstalled())
            GTEST_SKIP() << "network namespaces, mutter, PipeWire or WirePlumber are not available here";
        network.emplace();
        std::string failure;
        gnome = velmor::testing::HeadlessGnome::start(&failure);
        ASSERT_TRUE(gnome) << failure;
        pulse = velmor::testing::PulseServer::start(&failure);
        ASSERT_TRUE(pulse) << failure;
        tone = pulse->playTone("speakers", 1000);
        ASSERT_TRUE(pulse->waitForLevel(
            "speakers.monitor", [](double rms) { return rms > 0.1; }, 20s));

        home = testing::freshFolder();
        testing::HostProcess::Options options;
        options.onTerminal = false;
        options.joinsNamespaceOf = network->holder();
        // As a GNOME session sets them.
        options.environment = {{"XDG_SESSION_TYPE", "wayland"},
                               {"XDG_CURRENT_DESKTOP", "GNOME"},
                               {"DBUS_SESSION_BUS_ADDRESS", gnome->busAddress()},
                               {"PIPEWIRE_RUNTIME_DIR", gnome->runtimeFolder()},
                               {"PULSE_SERVER", pulse->address()}};
        if (windowsOnTheCompositor) {
            options.environment["WAYLAND_DISPLAY"] = gnome->waylandSocket();
        } else {
            options.environment["QT_QPA_PLATFORM"] = "offscreen";
        }
        host.emplace(home, options);
        ASSERT_TRUE(waitUntil([&] { return host->fileOutput().find("listening for phones") != std::string::npos; },
                              60s))
            << host->fileOutput();
        device.emplace();
    }

    void TearDown() override {
        if (device) device->stop();
        host.reset();
        if (!home.empty()) std::filesystem::remove_all(home);
    }

    // Pairs, connects, follows what arrives and asks for a phone's display; true once the display is on GNOME.
    std::shared_ptr<ClientConnection> connectWithDisplay(Received& received) {
        auto client = testing::pairAndConnect(*host, *device, identity, testing::deviceConfiguration());
        received.follow(*device, *client);
        send(*client, Message(testing::phoneDisplay()));
        return client;
    }

    void send(ClientConnection& client, Message message) { device->await(client.send(std::move(message))); }

    // Once the phone's display is on GNOME: a window full screen on it, drawn at two pixels a unit (the
    // device is told the display's own two pixels a point, so its client space is the window's units), with
    // the keyboard (the host gave the seat its keyboard when the display came) and where it stays (the
    // compositor places a new window with an animation, and the pointer lands on it where it is drawn: the
    // device's pointer goes back and forth until the window has stopped). Nothing, with the failure added,
    // when one of these did not come.
    std::unique_ptr<velmor::testing::GtkTestWindow> windowOnTheDevicesDisplay(ClientConnection& client) {
        if (!waitUntil([&] { return gnomeShows("1178, 2556"); }, 60s)) {
            ADD_FAILURE() << "no display of the device's size\n" << host->fileOutput();
            return nullptr;
        }
        std::string failure;
        auto window = velmor::testing::GtkTestWindow::open(*gnome, 1178, 2556, 2, &failure);
        if (!window || !window->waitFor("focus", 20s)) {
            ADD_FAILURE() << "the window did not come or take the focus: " << failure;
            return nullptr;
        }
        int step = 0;
        if (!waitUntil([&] {
                const float at = 10.0f + 2.0f * static_cast<float>(step++ % 2);
                send(client, Message(protocol::PointerMove{at, at}));
                return window->saw("pointer 10 10") || window->saw("pointer 12 12");
            })) {
            ADD_FAILURE() << "the window did not stay where it is: " << window->lines().back();
            return nullptr;
        }
        return window;
    }

    // Waits for a picture of that size with that colour a quarter of the way in on both sides (away from the
    // pointer, which is drawn into the pictures); false, with the failure added, when none came.
    bool picturesShow(const Received& received, int width, int height, std::uint32_t rgb) {
        std::optional<video::DecodedPicture> picture;
        if (waitUntil(
                [&] {
                    picture = received.newestPicture();
                    return picture && picture->width == width && picture->height == height &&
                           isNear(colourAt(*picture, width / 4, height / 4), rgb);
                },
                60s)) {
            return true;
        }
        if (!picture) {
            ADD_FAILURE() << "no picture decoded\n" << host->fileOutput();
        } else {
            const auto seen = colourAt(*picture, picture->width / 4, picture->height / 4);
            ADD_FAILURE() << "the newest picture is " << picture->width << " x " << picture->height
                          << ", showing " << seen.r << "," << seen.g << "," << seen.b << "\n"
                          << host->fileOutput();
        }
        return false;
    }

    // The monitor of that product in the newest display list the device got (GNOME's own monitor is the
    // headless compositor's 1280 x 800 "MetaVirtualMonitor").
    std::optional<protocol::ListedDisplay> gnomesMonitorListed(
        const Received& received, const std::string& product = "MetaVirtualMonitor") const {
        const auto lists = received.of<protocol::DisplayList>();
        if (lists.empty()) return std::nullopt;
        for (const auto& listed : lists.back().displays) {
            if (!listed.isDeviceDesktop && listed.name == product) return listed;
        }
        return std::nullopt;
    }

    // A window painted green, full screen on GNOME's own monitor; nothing, with the failure added, when it did
    // not come.
    std::unique_ptr<velmor::testing::GtkTestWindow> greenWindowOnGnomesMonitor() {
        std::string failure;
        auto window = velmor::testing::GtkTestWindow::open(
            *gnome, 1280, 800, 1, &failure, velmor::testing::GtkTestWindow::Changes::none, green);
        if (!window) ADD_FAILURE() << failure;
        return window;
    }

    // Waits until the newest picture the device decoded has that size.
    static bool picturesHaveSize(const Received& received, int width, int height,
                                 std::chrono::milliseconds limit = 60s) {
        return waitUntil(
            [&] {
                const auto picture = received.newestPicture();
                return picture && picture->width == width && picture->height == height;
            },
            limit);
    }

    // Pairs, connects, follows what arrives and asks for this computer's display instead of one of its own.
    std::shared_ptr<ClientConnection> connectAskingForThisComputersDisplay(Received& received) {
        auto client = testing::pairAndConnect(*host, *device, identity, testing::deviceConfiguration());
        received.follow(*device, *client);
        auto request = testing::phoneDisplay();
        request.options =
            protocol::DisplayOptions{protocol::DisplayMode::macDisplay, protocol::DisplayTextSize::standard};
        send(*client, Message(request));
        return client;
    }

    bool gnomeShows(const std::string& size) const { return gnome->displayState().find(size) != std::string::npos; }
    // Whether GNOME's primary logical monitor sits at the origin at that scale (a pattern), showing a monitor of
    // that product.
    bool gnomeArranges(const std::string& scale, const std::string& product) const {
        const std::regex primary("\\(0, 0, " + scale + ", (uint32 )?0, true, \\[\\('[^']*', '[^']*', '" + product +
                                 "'");
        return std::regex_search(gnome->displayState(), primary);
    }
    bool gnomeHasVirtualMonitor() const {
        return gnome->displayState().find("Virtual remote monitor") != std::string::npos;
    }

    static constexpr std::uint32_t green = 0x20b040;

    std::optional<testing::PrivateNetwork> network;
    std::unique_ptr<velmor::testing::HeadlessGnome> gnome;
    std::unique_ptr<velmor::testing::PulseServer> pulse;
    std::unique_ptr<velmor::testing::ChildProcess> tone;
    std::filesystem::path home;
    std::optional<testing::HostProcess> host;
    std::optional<DeviceLoop> device;
    ClientIdentity identity;
    bool windowsOnTheCompositor = false;
};

// The host as a GNOME session without Xwayland starts it: nothing tells Qt which platform to take.
class GnomeSessionWindowsTest : public GnomeSessionTest {
  protected:
    GnomeSessionWindowsTest() { windowsOnTheCompositor = true; }
};

TEST_F(GnomeSessionWindowsTest, TheHostShowsItsWindowsOnWaylandAndServesADevice) {
    EXPECT_NE(host->fileOutput().find("the windows are shown through Qt's wayland platform"),
              std::string::npos)
        << host->fileOutput();
    Received received;
    auto client = connectWithDisplay(received);
    EXPECT_TRUE(waitUntil([&] { return gnomeShows("1178, 2556"); }, 60s)) << host->fileOutput();
    device->await(client->disconnect());
    EXPECT_EQ(host->stop(), 0) << host->fileOutput();
    host.reset();
}

TEST_F(GnomeSessionTest, ADeviceGetsADisplayOfItsOwnSizeAndPicturesOfItAlsoTurnedUntilItLeaves) {
    Received received;
    auto client = connectWithDisplay(received);

    // The phone's display: 589 x 1278 points at two pixels a point, a monitor of GNOME's own at scale 2.
    ASSERT_TRUE(waitUntil([&] { return !received.of<protocol::DisplayConfigured>().empty(); }, 60s))
        << host->fileOutput();
    const auto configured = received.of<protocol::DisplayConfigured>().back();
    EXPECT_EQ(configured.widthPixels, 1178);
    EXPECT_EQ(configured.heightPixels, 2556);
    EXPECT_TRUE(waitUntil([&] { return gnomeShows("1178, 2556"); }, 20s)) << gnome->displayState();
    EXPECT_TRUE(gnomeArranges("2\\.0", "Virtual remote monitor")) << "not the primary monitor at scale 2:\n"
                                                                << gnome->displayState();

    // Its pictures reach the device at its size, starting with a keyframe, all of them decodable.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto picture = received.newestPicture();
            return picture && picture->width == 1178 && picture->height == 2556;
        },
        60s))
        << "no picture of the device's size\n" << host->fileOutput();
    {
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.firstIsKeyframe, true);
        EXPECT_EQ(received.decodeFailures, 0);
    }

    // Turned sideways, the device gets its display at the new size: GNOME makes the monitor again, and the
    // pictures follow.
    send(*client, Message(testing::phoneDisplay(852, 393)));
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto all = received.of<protocol::DisplayConfigured>();
            return all.back().widthPixels == 2556 && all.back().heightPixels == 1178;
        },
        60s))
        << host->fileOutput();
    EXPECT_TRUE(waitUntil([&] { return gnomeShows("2556, 1178"); }, 20s)) << gnome->displayState();
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto picture = received.newestPicture();
            return picture && picture->width == 2556 && picture->height == 1178;
        },
        60s))
        << "no picture of the new size\n" << host->fileOutput();

    // The device leaves: its display is kept a while in case it returns, then GNOME's monitors are its own again.
    const auto left = Clock::now();
    device->await(client->disconnect());
    EXPECT_TRUE(waitUntil([&] { return !gnomeHasVirtualMonitor(); }, 60s)) << gnome->displayState();
    const double kept = secondsSince(left);
    std::printf("the device's display went %.2f s after the device left\n", kept);
    EXPECT_GE(kept, 5.0) << "the display was not kept for a returning device";
    EXPECT_TRUE(gnomeArranges("1\\.0", "MetaVirtualMonitor")) << "GNOME's own monitor is not primary again:\n"
                                                            << gnome->displayState();
    EXPECT_EQ(host->stop(), 0) << host->fileOutput();
}

TEST_F(GnomeSessionTest, TheDevicesPointerAndTextLandOnItsDisplayAndTheClipboardGoesBothWays) {
    Received received;
    auto client = connectWithDisplay(received);
    const auto window = windowOnTheDevicesDisplay(*client);
    ASSERT_TRUE(window);

    // The pointer lands exactly.
    send(*client, Message(protocol::PointerMove{100, 200}));
    EXPECT_TRUE(window->waitFor("pointer 100 200")) << window->lines().back();

    // Text typed on the device reaches the window that has the keyboard.
    send(*client, Message(protocol::TextInput{"velmor 42", false}));
    ASSERT_TRUE(window->waitFor("key 2"));
    std::vector<std::string> keys;
    for (const auto& line : window->lines()) {
        // The host opens a new input session with a Shift press and release, which the compositor usually
        // swallows; when it gets through it types nothing, so it is not part of the text.
        if (line.starts_with("key ") && line != "key Shift_L") keys.push_back(line.substr(4));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "e", "l", "m", "o", "r", "space", "4", "2"}));

    // The clipboard goes both ways.
    gnome->copy("copied on this computer");
    EXPECT_TRUE(waitUntil([&] {
        const auto texts = received.of<protocol::ClipboardText>();
        return !texts.empty() && texts.back().text == "copied on this computer";
    })) << "the device was not offered the computer's clipboard";
    send(*client, Message(protocol::ClipboardText{"copied on the phone"}));
    std::optional<std::string> pasted;
    EXPECT_TRUE(waitUntil([&] { return (pasted = gnome->paste()) == "copied on the phone"; }))
        << "the computer's clipboard holds \"" << pasted.value_or("nothing") << "\"";
    device->await(client->disconnect());
}

// A device that asks for this computer's display is shown GNOME's own monitor, fitted into the device's size,
// with the window on it; the middle of its picture is the middle of the monitor, where its click lands.
TEST_F(GnomeSessionTest, ADeviceThatAsksForThisComputersDisplaySeesGnomesMonitorAndClicksInItsWindow) {
    const auto window = greenWindowOnGnomesMonitor();
    ASSERT_TRUE(window);

    Received received;
    auto client = connectAskingForThisComputersDisplay(received);
    ASSERT_TRUE(waitUntil([&] { return !received.of<protocol::DisplayConfigured>().empty(); }, 60s))
        << host->fileOutput();
    const auto configured = received.of<protocol::DisplayConfigured>().back();
    // 1280 x 800 fitted into the phone's 1179 x 2556 pixels.
    EXPECT_EQ(configured.widthPixels, 1178);
    EXPECT_EQ(configured.heightPixels, 736);
    ASSERT_TRUE(configured.status);
    EXPECT_EQ(configured.status->mode, protocol::DisplayMode::macDisplay);
    EXPECT_FALSE(gnomeHasVirtualMonitor()) << gnome->displayState();
    ASSERT_TRUE(picturesShow(received, 1178, 736, green));
    EXPECT_TRUE(waitUntil([&] { return gnomesMonitorListed(received).has_value(); }))
        << "the device was not offered GNOME's monitor";

    // The device's points are its pixels divided by the scale it was told.
    const float scale = configured.scale;
    const float middleX = static_cast<float>(configured.widthPixels) / scale / 2;
    const float middleY = static_cast<float>(configured.heightPixels) / scale / 2;
    using Press = protocol::PointerButton;
    send(*client, Message(protocol::PointerMove{middleX, middleY}));
    send(*client, Message(Press{Press::Button::left, true, 1, middleX, middleY}));
    send(*client, Message(Press{Press::Button::left, false, 1, middleX, middleY}));
    EXPECT_TRUE(window->waitFor("button 1 640 400")) << window->lines().back();
    EXPECT_TRUE(window->waitFor("unbutton 1 640 400")) << window->lines().back();
    device->await(client->disconnect());
}

// The display list follows GNOME's monitors: a monitor that comes is offered to the device, a new size of it
// shows, and once it goes it is offered no more; the device keeps seeing GNOME's own monitor meanwhile.
TEST_F(GnomeSessionTest, TheDisplayListFollowsGnomesMonitorsAsTheyComeChangeAndGo) {
    Received received;
    auto client = connectAskingForThisComputersDisplay(received);
    ASSERT_TRUE(waitUntil([&] { return gnomesMonitorListed(received).has_value(); }, 60s))
        << "the device was not offered GNOME's monitor\n" << host->fileOutput();

    // Another program's monitor of 800 x 600 pixels, at GNOME's scale 1 as large in points.
    gnome->enter();
    hostdisplay::MutterVirtualMonitorProvider provider({10s, 10s});
    auto other = provider.makeMonitor({400, 300, 60});
    ASSERT_TRUE(other);
    auto listedSize = [&]() -> std::optional<std::pair<int, int>> {
        const auto listed = gnomesMonitorListed(received, hostdisplay::mutterVirtualProduct);
        if (!listed) return std::nullopt;
        return std::pair<int, int>(listed->widthPoints, listed->heightPoints);
    };
    EXPECT_TRUE(waitUntil([&] { return listedSize() == std::pair(800, 600); }, 30s)) << gnome->displayState();
    ASSERT_TRUE(other->resize({500, 300, 60}));
    EXPECT_TRUE(waitUntil([&] { return listedSize() == std::pair(1000, 600); }, 30s))
        << gnome->displayState();
    other.reset();
    EXPECT_TRUE(waitUntil([&] { return !listedSize() && gnomesMonitorListed(received).has_value(); }, 30s))
        << gnome->displayState();
    EXPECT_TRUE(picturesHaveSize(received, 1178, 736, 30s)) << host->fileOutput();
    device->await(client->disconnect());
}

// A device on its own display picks GNOME's monitor from the display list and is shown it, then picks its own
// desktop again and gets it back at its size.
TEST_F(GnomeSessionTest, ADeviceMovesFromItsOwnDisplayToGnomesMonitorAndBack) {
    const auto window = greenWindowOnGnomesMonitor();
    ASSERT_TRUE(window);

    Received received;
    auto client = connectWithDisplay(received);
    ASSERT_TRUE(picturesHaveSize(received, 1178, 2556)) << "no picture of the device's own display\n"
                                                         << host->fileOutput();
    std::optional<protocol::ListedDisplay> monitor;
    ASSERT_TRUE(waitUntil([&] { return (monitor = gnomesMonitorListed(received)).has_value(); }))
        << "the device was not offered GNOME's monitor";

    send(*client, Message(protocol::ShowDisplay{monitor->id}));
    EXPECT_TRUE(picturesShow(received, 1178, 736, green));
    EXPECT_TRUE(waitUntil([&] { return !gnomeHasVirtualMonitor(); })) << gnome->displayState();

    // Its own desktop is offered to be made again, and made when picked.
    std::optional<protocol::ListedDisplay> own;
    ASSERT_TRUE(waitUntil([&] {
        const auto lists = received.of<protocol::DisplayList>();
        for (const auto& listed : lists.back().displays) {
            if (listed.isDeviceDesktop) own = listed;
        }
        return own.has_value() && lists.back().shownID == monitor->id;
    })) << "the device's own desktop is not offered";
    send(*client, Message(protocol::ShowDisplay{own->id}));
    EXPECT_TRUE(picturesHaveSize(received, 1178, 2556)) << "the device's own display did not come back\n"
                                                         << host->fileOutput();
    EXPECT_TRUE(waitUntil([&] { return gnomeShows("1178, 2556"); }, 20s)) << gnome->displayState();
    device->await(client->disconnect());
}

// A key and a button the device still holds when the host is told to stop are let go of on GNOME, through the
// compositor's own input, as the host stops; the button where it was pressed.
TEST_F(GnomeSessionTest, AKeyAndAButtonTheDeviceHoldsAreLetGoOfWhenTheHostStops) {
    Received received;
    auto client = connectWithDisplay(received);
    const auto window = windowOnTheDevicesDisplay(*client);
    ASSERT_TRUE(window);
    send(*client, Message(protocol::PointerButton{protocol::PointerButton::Button::left, true, 1, 100, 200}));
    ASSERT_TRUE(window->waitFor("button 1 100 200")) << window->lines().back();
    constexpr std::uint16_t keyA = 0;
    send(*client, Message(protocol::KeyEvent{keyA, true, protocol::ModifierFlags{}, std::nullopt}));
    ASSERT_TRUE(window->waitFor("key a")) << window->lines().back();
    ASSERT_FALSE(window->saw("release a"));

    EXPECT_EQ(host->stop(), 0) << host->fileOutput();
    EXPECT_TRUE(window->waitFor("release a")) << window->lines().back();
    EXPECT_TRUE(window->waitFor("unbutton 1 100 200")) << window->lines().back();
    EXPECT_EQ(host->fileOutput().find("held input could not be released"), std::string::npos) << host->fileOutput();
}

TEST_F(GnomeSessionTest, AKilledHostLeavesNoMonitorOnGnomeAndTheSoundComesBack) {
    Received received;
    auto client = connectWithDisplay(received);
    send(*client, Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus}));
    ASSERT_TRUE(waitUntil([&] { return gnomeShows("1178, 2556"); }, 60s)) << host->fileOutput();
    ASSERT_TRUE(pulse->waitForLevel(
        "speakers.monitor", [](double rms) { return rms < 0.005; }, 30s))
        << "the desktop kept playing\n" << host->fileOutput();

    const auto killed = Clock::now();
    ASSERT_EQ(host->stop(SIGKILL), 128 + SIGKILL);
    // Both are watched at once from the kill on; how soon is printed, not asserted (a loaded machine and the
    // sanitizers slow it). The sound is recorded 50 ms at a time.
    auto soundBack = std::async(std::launch::async, [&] {
        return pulse->waitForLevel(
            "speakers.monitor", [](double rms) { return rms > 0.1; }, 10s, 50);
    });
    EXPECT_TRUE(waitUntil([&] { return !gnomeHasVirtualMonitor(); }, 10s)) << gnome->displayState();
    std::printf("the monitor was gone %.2f s after the host was killed\n", secondsSince(killed));
    const auto sound = soundBack.get();
    EXPECT_TRUE(sound) << "the desktop stayed quiet";
    if (sound) std::printf("the sound was back %.2f s after the host was killed\n", sound->count() / 1000.0);
    device->await(client->disconnect());
}

// A log-out while a device is shown its display and hears this computer: the session manager's stop signal,
// the compositor and the sound server end together. The host says once that the desktop session has gone, and
// nothing that is not so: no display arrangement, refused capture, held input or sound put back or failing
// to be.
TEST_F(GnomeSessionTest, ALogOutSaysOnceThatTheDesktopWentAndNothingUntrue) {
    Received received;
    auto client = connectWithDisplay(received);
    send(*client, Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus}));
    ASSERT_TRUE(waitUntil([&] { return gnomeShows("1178, 2556"); }, 60s)) << host->fileOutput();
    ASSERT_TRUE(picturesHaveSize(received, 1178, 2556)) << host->fileOutput();
    ASSERT_TRUE(pulse->waitForLevel(
        "speakers.monitor", [](double rms) { return rms < 0.005; }, 30s))
        << "the desktop kept playing\n"
        << host->fileOutput();

    // A compositor with a screen cast running did not end within 30 s of SIGTERM here: ended at once.
    const auto said = testing::logOut(host, {{gnome->compositorPid(), SIGKILL}, {pulse->pid(), SIGTERM}});
    testing::expectNothingUntrueAfterALogOut(
        said, {"capture could not start", "the capture kept failing", "a display for the device could not be made",
               "the desktop refused a device's input", "the desktop did not take the release"});
    EXPECT_EQ(testing::occurrences(said, "the desktop session has gone"), 1u) << said;
    device->await(client->disconnect());
}

}  // namespace
}  // namespace velmor::hostapp
