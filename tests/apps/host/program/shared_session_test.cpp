// The streaming session end to end: velmor-host with its live services on a private Xorg dummy and a private
// PulseAudio, and a device made of the device-end ClientConnection over QUIC on 127.0.0.1. The device pairs,
// connects, asks for its own display and for sound, and then sees, hears and controls this computer until it
// leaves, after which the computer is as it was; a host killed meanwhile leaves it as it was too. The device's
// display takes either X11 road: a spare output of the server, or, with one output in use as on a GPU driver
// without spare outputs, a RandR monitor over a grown screen, with openbox managing the windows.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "kit/video/sound/opus_sound_codec.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/wiring/client_connection.hpp"
#include "tests/apps/host/streaming/x11_fixture.hpp"
#include "tests/apps/host/input/x_test_window.hpp"
#include "tests/apps/host/program/host_process.hpp"
#include "tests/apps/host/program/live_device.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/support/decoded_colour.hpp"
#include "tests/servers/pulse_server.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/wiring/live_media.hpp"
#include "tests/wiring/wiring_test_support.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostapp {
namespace {

using velmor::testing::waitUntil;

using namespace std::chrono_literals;
using namespace velmor::transport;
using namespace velmor::transport::wiring;
using protocol::Message;
using velmor::testing::colourAt;
using velmor::testing::Rgb;
using Clock = std::chrono::steady_clock;
using testing::DeviceLoop;
using testing::deviceConfiguration;
using testing::isNear;
using testing::phoneDisplay;
using testing::PrivateNetwork;
using testing::Received;
using testing::secondsSince;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// What xrandr lists of the server's outputs; nothing when it could not ask.
std::optional<std::string> listedOutputs(const std::string& display) {
    auto listed = velmor::testing::runChild({"/usr/bin/xrandr", "-display", display, "--query"}, {}, 20s);
    if (listed.status != 0) return std::nullopt;
    return std::move(listed.out);
}

// A monitor as `xrandr --listmonitors` lists it: its name, place and outputs (none for a monitor of its own).
struct ListedMonitor {
    std::string name;
    Rect at;
    std::string outputs;
};

// The monitor of that size the server lists, or nothing when it lists none (or could not be asked).
std::optional<ListedMonitor> monitorOfSize(const std::string& display, int width, int height) {
    auto listed = velmor::testing::runChild({"/usr/bin/xrandr", "-display", display, "--listmonitors"}, {}, 20s);
    // " 1: +*velmor-4242-1 1178/312x2556/676+0+0  " or " 1: +DUMMY1 1178/312x2556/676+0+0  DUMMY1"
    const std::regex line("\\d+: [+*]*(\\S+) " + std::to_string(width) + "/\\d+x" + std::to_string(height) +
                          "/\\d+\\+(\\d+)\\+(\\d+) *(\\S*)");
    std::smatch match;
    if (listed.status != 0 || !std::regex_search(listed.out, match, line)) return std::nullopt;
    return ListedMonitor{match[1], Rect{std::stoi(match[2]), std::stoi(match[3]), width, height}, match[4]};
}

// Where the listing shows a connected output of that size, or nothing when it shows none.
std::optional<Rect> outputOfSize(const std::string& listed, int width, int height) {
    const std::regex line(" connected (?:primary )?" + std::to_string(width) + "x" + std::to_string(height) +
                          "\\+(\\d+)\\+(\\d+)");
    std::smatch match;
    if (!std::regex_search(listed, match, line)) return std::nullopt;
    return Rect{std::stoi(match[1]), std::stoi(match[2]), width, height};
}

// Whether the server shows a window of that title, at any depth (a window manager puts a frame around it).
bool windowShown(const std::string& display, const std::string& title) {
    auto info = velmor::testing::runChild({"/usr/bin/xwininfo", "-display", display, "-name", title}, {}, 20s);
    return info.status == 0 && info.out.find("IsViewable") != std::string::npos;
}

std::optional<std::pair<int, int>> pointerAt(hostsystem::XConnection& x) {
    auto reply = VELMOR_X_REPLY(x.raw(), xcb_query_pointer, x.raw(), x.root());
    if (!reply) return std::nullopt;
    return std::pair<int, int>(reply->root_x, reply->root_y);
}

// The root window's size.
std::pair<int, int> screenSize(hostsystem::XConnection& x) {
    auto geometry = VELMOR_X_REPLY(x.raw(), xcb_get_geometry, x.raw(), x.root());
    return geometry ? std::pair<int, int>(geometry->width, geometry->height) : std::pair(-1, -1);
}

std::uint8_t screenSaverState(hostsystem::XConnection& x) {
    auto info = VELMOR_X_REPLY(x.raw(), xcb_screensaver_query_info, x.raw(), x.root());
    return info ? info->state : 0xff;
}

// The screen saver's state once the server has counted more idle time than its one-second timeout.
std::uint8_t screenSaverAfterItsTimeout(hostsystem::XConnection& x) {
    xcb_force_screen_saver(x.raw(), XCB_SCREEN_SAVER_RESET);
    x.sync();
    const bool idle = waitUntil(
        [&] {
            auto info = VELMOR_X_REPLY(x.raw(), xcb_screensaver_query_info, x.raw(), x.root());
            return info && info->ms_since_user_input >= 1500;
        },
        10s);
    return idle ? screenSaverState(x) : 0xff;
}

// The pitch most 100 ms stretches of the heard sound have: on a loaded machine one glitch (a late packet, the
// capture moving over to the quiet sink) adds zero crossings that would skew a count over the whole stretch.
double typicalPitch(const std::vector<float>& heard) {
    constexpr std::size_t stretch = 2 * 4800;  // 100 ms of interleaved stereo
    std::vector<double> pitches;
    for (std::size_t at = 0; at + 2 * stretch <= heard.size(); at += stretch) {
        // measuredPitch leaves out its first 100 ms.
        const std::vector<float> part(heard.begin() + static_cast<std::ptrdiff_t>(at),
                                      heard.begin() + static_cast<std::ptrdiff_t>(at + 2 * stretch));
        pitches.push_back(wiring::testing::measuredPitch(part));
    }
    if (pitches.empty()) return 0;
    std::nth_element(pitches.begin(), pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2), pitches.end());
    return pitches[pitches.size() / 2];
}

// The X11 road to the device's display.
enum class Road { spareOutput, grownScreen };

// One computer as its owner has it: the Xorg dummy, PulseAudio with a 1 kHz tone playing on "speakers",
// and velmor-host serving them, all in a network namespace of the test's own, where the test is the device.
// On the grown screen's road openbox manages the windows and the host leaves the dummy's spare outputs alone,
// as if DUMMY0 were the one output of a GPU driver.
class SharedSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { startComputer(Road::spareOutput); }

    void startComputer(Road road) {
        if (!testing::canMakeNamespaces())
            GTEST_SKIP() << "network namespaces or an X server are not available here";
        network.emplace();
        x = hoststreaming::testing::startDummyOrSkip();
        if (!x) GTEST_SKIP() << "no Xorg dummy here";
        std::string failure;
        pulse = velmor::testing::PulseServer::start(&failure);
        ASSERT_TRUE(pulse) << failure;
        tone = pulse->playTone("speakers", 1000);
        ASSERT_TRUE(pulse->waitForLevel(
            "speakers.monitor", [](double rms) { return rms > 0.1; }, 20s));
        observer = hostsystem::XConnection::open(x->displayName());
        // A desktop drawing at two pixels per point: the device's display gets two as well.
        hoststreaming::testing::setDesktopDpi(*observer, 192);

        home = testing::freshFolder();
        testing::HostProcess::Options options;
        options.onTerminal = false;  // it writes to a file, which never fills up and holds it
        options.joinsNamespaceOf = network->holder();
        options.environment = {{"DISPLAY", x->displayName()}, {"PULSE_SERVER", pulse->address()}};
        if (road == Road::grownScreen) {
            options.environment["VELMOR_SPARE_OUTPUTS"] = "off";
            windowManager = hoststreaming::testing::startOpenbox(*observer, x->displayName(), home, 30s);
            ASSERT_TRUE(windowManager) << "openbox did not start";
        }
        host.emplace(home, options);
        ASSERT_TRUE(waitUntil(
            [&] { return host->fileOutput().find("listening for phones") != std::string::npos; }, 60s))
            << host->fileOutput();
        // A fresh host opens its setup guide once it is listening, and the guide takes the keyboard focus: the
        // test's own windows, which take it for the device's keys, come after.
        ASSERT_TRUE(waitUntil([&] { return windowShown(x->displayName(), "Set up Velmor"); }, 60s))
            << "the setup guide did not open\n" << host->fileOutput();
        device.emplace();
    }

    void TearDown() override {
        if (device) device->stop();
        if (host) {
            EXPECT_EQ(host->stop(), 0) << host->fileOutput();
        }
        host.reset();
        if (windowManager) windowManager->stop();
        if (!home.empty()) std::filesystem::remove_all(home);
    }

    // Pairs with a link the owner makes from the terminal, then connects as the paired device; the device
    // reaches the host on 127.0.0.1.
    std::shared_ptr<ClientConnection> pairAndConnect(
        const ClientIdentity& identity, const ClientConnectionConfiguration& configuration = deviceConfiguration()) {
        return testing::pairAndConnect(*host, *device, identity, configuration);
    }

    void send(ClientConnection& client, Message message) { device->await(client.send(std::move(message))); }

    std::optional<PrivateNetwork> network;
    std::unique_ptr<velmor::testing::XServer> x;
    std::unique_ptr<velmor::testing::PulseServer> pulse;
    std::unique_ptr<velmor::testing::ChildProcess> tone;
    std::unique_ptr<hostsystem::XConnection> observer;
    std::unique_ptr<velmor::testing::ChildProcess> windowManager;
    std::filesystem::path home;
    std::optional<testing::HostProcess> host;
    std::optional<DeviceLoop> device;
};

class SharedSessionRoadTest : public SharedSessionTest, public ::testing::WithParamInterface<Road> {
  protected:
    void SetUp() override { startComputer(GetParam()); }

    // The device's display of that size as the server lists it: a spare output, or on the grown screen's road
    // a monitor of its own with no output.
    std::optional<ListedMonitor> devicesDisplay(int width, int height) {
        auto shown = monitorOfSize(x->displayName(), width, height);
        if (!shown) return std::nullopt;
        EXPECT_EQ(shown->name.starts_with("velmor-") && shown->outputs.empty(), GetParam() == Road::grownScreen)
            << shown->name << " over " << shown->outputs;
        return shown;
    }
};

TEST_P(SharedSessionRoadTest, ADeviceSeesHearsAndControlsThisComputerUntilItLeaves) {
    ClientIdentity identity;
    auto client = pairAndConnect(identity);
    Received received;
    received.follow(*device, *client);

    // It asks for a display shaped like itself and for the computer's sound.
    send(*client, Message(phoneDisplay()));
    const auto wished = Clock::now();
    send(*client, Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus}));

    ASSERT_TRUE(waitUntil([&] { return !received.of<protocol::DisplayConfigured>().empty(); }, 60s))
        << host->fileOutput();
    const auto configured = received.of<protocol::DisplayConfigured>().back();
    EXPECT_EQ(configured.widthPixels, 1178);
    EXPECT_EQ(configured.heightPixels, 2556);
    std::optional<Rect> shown;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto listed = devicesDisplay(1178, 2556);
            if (listed) shown = listed->at;
            return listed.has_value();
        },
        20s))
        << "no display of the device's size";

    // A window of a known colour drawn on the device's display shows in the pictures it decodes, where it was
    // drawn; its video started with a keyframe.
    constexpr std::uint32_t green = 0x20b040;
    hoststreaming::testing::TestWindow window(*observer, shown->x + 500, shown->y + 1000, 300, 300, green);
    std::optional<video::DecodedPicture> picture;
    const bool sawWindow = waitUntil(
        [&] {
            picture = received.newestPicture();
            return picture && picture->width == 1178 && picture->height == 2556 &&
                   isNear(colourAt(*picture, 650, 1150), green);
        },
        60s);
    ASSERT_TRUE(picture) << "no picture decoded\n" << host->fileOutput();
    EXPECT_TRUE(sawWindow) << "at the window's place: " << colourAt(*picture, 650, 1150).r << ","
                           << colourAt(*picture, 650, 1150).g << "," << colourAt(*picture, 650, 1150).b;
    {
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.firstIsKeyframe, true);
        EXPECT_EQ(received.decodeFailures, 0);
    }

    // The tone arrives at 1 kHz, and the computer's own output falls silent about 2 s after the wish.
    // Generous bounds: on a loaded machine the sound server took 19 s to show the quiet.
    const auto quiet = pulse->waitForLevel(
        "speakers.monitor", [](double rms) { return rms < 0.005; }, 90s);
    EXPECT_TRUE(quiet) << "the desktop kept playing";
    std::printf("the desktop's output was silent %.2f s after the device asked for sound\n",
                secondsSince(wished));
    const auto heardBefore = received.heardSamples();
    ASSERT_TRUE(waitUntil([&] { return received.heardSamples() >= heardBefore + 2 * 48'000; }, 20s))
        << "no sound heard on the device";
    EXPECT_NEAR(typicalPitch(received.heardFrom(heardBefore)), 1000.0, 20.0);
    EXPECT_TRUE(waitUntil([&] {
        const auto statuses = received.of<protocol::SoundStatus>();
        return !statuses.empty() && statuses.back().isMacQuiet;
    }, 30s));
    // The owner sees it in the status.
    const auto status = host->velmorctl({"status"});
    EXPECT_NE(status.out.find("\nSound:      capturing"), std::string::npos) << status.out << status.err;

    // A pointer move lands where it is in the client space the device was told: the display's own points, two
    // pixels each on this desktop.
    send(*client, Message(protocol::PointerMove{100, 200}));
    const std::pair<int, int> landing{shown->x + 200, shown->y + 400};
    std::optional<std::pair<int, int>> pointer;
    EXPECT_TRUE(waitUntil(
        [&] {
            pointer = pointerAt(*observer);
            return pointer && std::abs(pointer->first - landing.first) <= 1 &&
                   std::abs(pointer->second - landing.second) <= 1;
        },
        10s))
        << "the pointer is at " << (pointer ? pointer->first : -1) << "," << (pointer ? pointer->second : -1);

    // Text typed on the device reaches the window that has the keyboard.
    hostinput::testing::XTestWindow typing(x->displayName());
    send(*client, Message(protocol::TextInput{"velmor 42", false}));
    EXPECT_EQ(typing.read(9), (std::vector<std::string>{"v", "e", "l", "m", "o", "r", " ", "4", "2"}));

    // The clipboard goes both ways.
    const std::string xDisplay = "DISPLAY=" + x->displayName();
    const auto copied = home / "copied.txt";
    std::ofstream(copied) << "copied on this computer";
    auto owner = velmor::testing::ChildProcess::spawn({"xclip", "-selection", "clipboard", "-quiet"},
                                                      {xDisplay}, copied);
    EXPECT_TRUE(waitUntil([&] {
        const auto texts = received.of<protocol::ClipboardText>();
        return !texts.empty() && texts.back().text == "copied on this computer";
    }, 30s)) << "the device was not offered the computer's clipboard";
    send(*client, Message(protocol::ClipboardText{"copied on the tablet"}));
    std::string pasted;
    EXPECT_TRUE(waitUntil([&] {
        pasted = velmor::testing::runChild({"/usr/bin/xclip", "-selection", "clipboard", "-o"},
                                           {{"DISPLAY", x->displayName()}}, 10s)
                     .out;
        return pasted == "copied on the tablet";
    }, 30s)) << "the computer's clipboard holds \""
        << pasted << "\"";
    owner->stop();

    // While the device watches, the screen saver does not start, even after its one-second timeout.
    xcb_set_screen_saver(observer->raw(), 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);
    observer->sync();
    EXPECT_EQ(screenSaverAfterItsTimeout(*observer), XCB_SCREENSAVER_STATE_OFF);

    // The device leaves: the computer's sound and its screen saver come back, and its display is kept for a
    // while in case it returns, then removed.
    const auto left = Clock::now();
    device->await(client->disconnect());
    EXPECT_EQ(client->closeReason(),
              ClientConnectionError::session(ClientSessionError::Kind::disconnectedLocally));
    EXPECT_TRUE(pulse->waitForLevel(
        "speakers.monitor", [](double rms) { return rms > 0.1; }, 90s))
        << "the desktop stayed quiet\n" << host->fileOutput();
    EXPECT_TRUE(waitUntil([&] { return screenSaverState(*observer) == XCB_SCREENSAVER_STATE_ON; }, 30s))
        << "the screen saver did not come back";
    EXPECT_TRUE(waitUntil([&] { return !monitorOfSize(x->displayName(), 1178, 2556); }, 60s))
        << "the device's display was never removed";
    const double kept = secondsSince(left);
    std::printf("the device's display went %.2f s after the device left\n", kept);
    EXPECT_GE(kept, 5.0) << "the display was not kept for a returning device:\n"
                         << listedOutputs(x->displayName()).value_or("") << host->fileOutput();
    EXPECT_EQ(screenSize(*observer), std::pair(1920, 1080));

    // The device end lets go of everything it made.
    std::weak_ptr<ClientConnection> gone = client;
    client.reset();
    EXPECT_TRUE(waitUntil([&] { return gone.expired(); }, 10s)) << "the device's connection is still held";
}

// The host is killed while the device watches and listens: the restore watchdog takes the device's display
// away, leaving the screen at its own size, and gives the desktop its sound back.
TEST_P(SharedSessionRoadTest, AKilledHostLeavesNoDisplayAndTheSoundComesBack) {
    ClientIdentity identity;
    auto client = pairAndConnect(identity);
    send(*client, Message(phoneDisplay()));
    send(*client, Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus}));
    ASSERT_TRUE(waitUntil([&] { return devicesDisplay(1178, 2556).has_value(); }, 60s)) << host->fileOutput();
    ASSERT_TRUE(pulse->waitForLevel(
        "speakers.monitor", [](double rms) { return rms < 0.005; }, 30s))
        << "the desktop kept playing\n" << host->fileOutput();

    const auto hostOutput = host->outputFile();
    const auto killed = Clock::now();
    ASSERT_EQ(host->stop(SIGKILL), 128 + SIGKILL);
    host.reset();
    // Both are watched at once from the kill on; how soon is printed, not asserted. The bounds are wide: the
    // watchdog's put-back is RandR and sound-server calls, which a loaded machine and the sanitizers slow to
    // beyond 10 s; each wait ends as soon as its event comes. The sound is recorded 50 ms at a time.
    auto soundBack = std::async(std::launch::async, [&] {
        return pulse->waitForLevel(
            "speakers.monitor", [](double rms) { return rms > 0.1; }, 60s, 50);
    });
    EXPECT_TRUE(waitUntil([&] { return !monitorOfSize(x->displayName(), 1178, 2556); }, 60s))
        << listedOutputs(x->displayName()).value_or("") << testing::HostProcess::fileOutput(hostOutput);
    std::printf("the device's display was gone %.2f s after the host was killed\n", secondsSince(killed));
    const auto sound = soundBack.get();
    EXPECT_TRUE(sound) << "the desktop stayed quiet\n" << testing::HostProcess::fileOutput(hostOutput);
    if (sound) std::printf("the sound was back %.2f s after the host was killed\n", sound->count() / 1000.0);
    EXPECT_TRUE(waitUntil([&] { return screenSize(*observer) == std::pair(1920, 1080); }, 60s))
        << "the screen is " << screenSize(*observer).first << "x" << screenSize(*observer).second << "\n"
        << testing::HostProcess::fileOutput(hostOutput);
    device->await(client->disconnect());
}

// A log-out while a device is shown its display and hears this computer: the session manager's stop signal,
// the X server and the sound server end together. The host and its watchdog say at most once that each
// server has gone, and nothing that is not so: no display arrangement, refused capture, held input or sound
// put back or failing to be.
TEST_F(SharedSessionTest, ALogOutSaysOnceThatTheDesktopWentAndNothingUntrue) {
    ClientIdentity identity;
    auto client = pairAndConnect(identity);
    send(*client, Message(phoneDisplay()));
    send(*client, Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus}));
    ASSERT_TRUE(waitUntil([&] { return monitorOfSize(x->displayName(), 1178, 2556).has_value(); }, 60s))
        << host->fileOutput();
    ASSERT_TRUE(pulse->waitForLevel(
        "speakers.monitor", [](double rms) { return rms < 0.005; }, 30s))
        << "the desktop kept playing\n"
        << host->fileOutput();

    const auto said = testing::logOut(host, {{x->pid(), SIGTERM}, {pulse->pid(), SIGTERM}});
    testing::expectNothingUntrueAfterALogOut(said);
    EXPECT_LE(testing::occurrences(said, "the X server has gone"), 1u) << said;
    device->await(client->disconnect());
}

INSTANTIATE_TEST_SUITE_P(Roads, SharedSessionRoadTest, ::testing::Values(Road::spareOutput, Road::grownScreen),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return info.param == Road::spareOutput ? "SpareOutput" : "GrownScreen";
                         });

// A second device shares the session: its own display request is answered with the display in force and
// changes nothing, while the owner's next request is still applied.
TEST_F(SharedSessionTest, ASecondDevicesDisplayRequestIsAnsweredNotApplied) {
    ClientIdentity ownerIdentity;
    ClientIdentity otherIdentity;
    auto owner = pairAndConnect(ownerIdentity);
    Received toOwner;
    toOwner.follow(*device, *owner);
    send(*owner, Message(phoneDisplay()));
    const auto shows = [&](int width, int height) {
        const auto listed = listedOutputs(x->displayName());
        return listed && outputOfSize(*listed, width, height).has_value();
    };
    ASSERT_TRUE(waitUntil([&] { return shows(1178, 2556); }, 60s)) << host->fileOutput();

    auto other = pairAndConnect(otherIdentity);
    Received toOther;
    toOther.follow(*device, *other);
    ASSERT_TRUE(waitUntil([&] { return !toOther.of<protocol::DisplayConfigured>().empty(); }, 20s))
        << "the second device was not told the display in force";
    const auto told = toOther.of<protocol::DisplayConfigured>().size();

    // A tablet of 820 × 1180 points at scale 2 asks for 1640 × 2360 pixels: it is told 1178 × 2556.
    send(*other, Message(phoneDisplay(820, 1180, 2)));
    ASSERT_TRUE(waitUntil([&] { return toOther.of<protocol::DisplayConfigured>().size() > told; }, 20s))
        << "the second device's request went unanswered";
    const auto answer = toOther.of<protocol::DisplayConfigured>().back();
    EXPECT_EQ(answer.widthPixels, 1178);
    EXPECT_EQ(answer.heightPixels, 2556);

    // The owner's next request goes through; the tablet's size never showed.
    send(*owner, Message(phoneDisplay(430, 932, 3)));
    EXPECT_TRUE(waitUntil([&] { return shows(1290, 2796); }, 60s)) << host->fileOutput();
    // The owner is told once the capture of the new display runs; the devices leave after that, so the host
    // is stopped with no display change still under way.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto configured = toOwner.of<protocol::DisplayConfigured>();
            return !configured.empty() && configured.back().widthPixels == 1290;
        },
        60s))
        << "the owner was not told its new display\n" << host->fileOutput();
    EXPECT_FALSE(shows(1640, 2360));
    for (const auto* seen : {&toOwner, &toOther}) {
        for (const auto& configured : seen->of<protocol::DisplayConfigured>())
            EXPECT_NE(configured.widthPixels, 1640);
    }

    device->await(other->disconnect());
    device->await(owner->disconnect());
}


// On a German layout a device's keys type the characters they carry, wherever this computer's layout has
// them: "z" and "y" swap places there. The host follows the layout as it changes while it runs. The device
// announces that it sends the characters, as a phone's keyboard does; without that its key codes count.
TEST_F(SharedSessionTest, ADevicesKeysTypeTheirCharactersOnThisComputersLayout) {
    ClientIdentity identity;
    auto client = pairAndConnect(
        identity, deviceConfiguration({protocol::PeerCapability::keys(), protocol::PeerCapability::playing()}));
    hostinput::testing::XTestWindow typing(x->displayName());
    // Waits for what a key typed, at most `limit`: a loaded machine takes seconds from the device to the window.
    auto press = [&](std::uint16_t keyCode, const std::string& character, std::chrono::milliseconds limit = 30s) {
        for (const bool down : {true, false})
            send(*client, Message(protocol::KeyEvent{keyCode, down, protocol::ModifierFlags{}, character}));
        const auto typed = typing.read(1, limit);
        return typed.empty() ? std::string("nothing") : typed.front();
    };
    // The device's keys, where a US keyboard has them.
    const std::pair<std::uint16_t, std::string> keys[] = {{6, "z"}, {16, "y"}};
    for (const auto& [code, character] : keys) EXPECT_EQ(press(code, character), character);

    const auto german = velmor::testing::runChild({"/usr/bin/setxkbmap", "-display", x->displayName(), "de"}, {}, 20s);
    ASSERT_EQ(german.status, 0) << german.err;
    // The host hears of the new layout a moment later; until then its keys type as before.
    std::string typed;
    // Pressed again until it types "z", each press looked at for a short while.
    EXPECT_TRUE(waitUntil([&] { return (typed = press(6, "z", 2s)) == "z"; }, 60s)) << "the device's z typed " << typed;
    for (const auto& [code, character] : keys) EXPECT_EQ(press(code, character), character);
    device->await(client->disconnect());
}

}  // namespace
}  // namespace velmor::hostapp
