// The popover's wording rules over model values.
#include "apps/host/ui/popover_words.hpp"

#include <gtest/gtest.h>

#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;
using hostapp::Phase;
using testing::Clock;

// Each deadline is a fixed now plus the case's offset, so the expected text never depends on when
// the test runs.
TEST(PairingWordsTest, RemainingTimeRoundsUpAndStopsAtZero) {
    const Clock::time_point now(std::chrono::seconds(1'800'000'000));
    struct Case {
        std::chrono::milliseconds left;
        const char* text;
    };
    // Part of a second counts as a whole one: 59200 ms is 59.2 s, rounds up to 60 s and carries
    // into the minute as 1:00, and 300 ms still shows 0:01. Minutes do not roll over into hours,
    // so 3600 s reads 60:00, and seconds are padded to two digits.
    for (const Case& c :
         {Case{245s, "Expires in 4:05"}, Case{59200ms, "Expires in 1:00"}, Case{-3s, "Expires in 0:00"},
          Case{0s, "Expires in 0:00"}, Case{300ms, "Expires in 0:01"}, Case{3600s, "Expires in 60:00"},
          Case{9s, "Expires in 0:09"}}) {
        EXPECT_EQ(PairingWords::remaining(now + c.left, now).toStdString(), c.text)
            << c.left.count() << " ms";
    }
}

TEST(MainWordsTest, StatusTextAndDotFollowPhasePermissionAndDevices) {
    struct Case {
        Phase phase;
        bool granted;
        int devices;
        const char* text;
        bool dot;
    };
    // The second row pins the precedence: with two devices connected but no capture permission,
    // the text names the missing permission, not the count, and the dot is off. One device takes
    // the singular, five the plural, and zero adds no suffix.
    for (const Case& c : {Case{Phase::starting, true, 0, "Starting", false},
                          Case{Phase::ready, false, 2, "Cannot capture the screen", false},
                          Case{Phase::ready, true, 0, "Ready", true},
                          Case{Phase::ready, true, 1, "Ready \u00B7 1 device connected", true},
                          Case{Phase::ready, true, 5, "Ready \u00B7 5 devices connected", true},
                          Case{Phase::alreadyRunning, true, 0, "Velmor is already open", false},
                          Case{Phase::failed, true, 0, "Could not start", false}}) {
        // A fresh state for each row keeps one row's devices or permission from leaking into the
        // next.
        hostapp::HostModelState state;
        state.phase = c.phase;
        state.canCaptureScreen = c.granted;
        state.connected = testing::connectedDevices(c.devices);
        EXPECT_EQ(MainWords::statusText(state).toStdString(), c.text);
        EXPECT_EQ(MainWords::isReady(state), c.dot) << c.text;
    }
}

TEST(MainWordsTest, PairedCountCountsOnlyNewDevicesThatArePaired) {
    hostapp::HostModelState state;
    for (std::uint8_t i = 1; i <= 3; ++i) state.paired.push_back(testing::pairedDevice(i, "Pad"));
    EXPECT_EQ(MainWords::pairedCountText(state).toStdString(), "3");
    // Device 9 is not among the paired 1 to 3, so of the two new ids only device 2 counts, giving
    // "1 new".
    state.newDevices = {testing::deviceID(2).description(), testing::deviceID(9).description()};
    EXPECT_EQ(MainWords::pairedCountText(state).toStdString(), "3 \u00B7 1 new");
    // With nothing new the suffix goes away altogether; it does not become "0 new".
    state.newDevices.clear();
    EXPECT_EQ(MainWords::pairedCountText(state).toStdString(), "3");
}

TEST(MainWordsTest, AddressWithAndWithoutPortBracketsIPv6) {
    struct Case {
        const char* address;
        std::optional<std::uint16_t> port;
        const char* text;
    };
    // IPv6 text is full of colons, so a port after it needs the brackets to be told apart; without
    // a port the address stays bare. The empty braces make an optional with no port.
    for (const Case& c :
         {Case{"192.168.1.20", 47860, "192.168.1.20:47860"}, Case{"192.168.1.20", {}, "192.168.1.20"},
          Case{"fd7a:115c:a1e0::1", 47860, "[fd7a:115c:a1e0::1]:47860"},
          Case{"fd7a:115c:a1e0::1", {}, "fd7a:115c:a1e0::1"}}) {
        EXPECT_EQ(MainWords::addressText(c.address, c.port).toStdString(), c.text);
    }
}

TEST(MainWordsTest, RouteNamesTheThreeWaysIn) {
    hostapp::ConnectedInfo device{testing::deviceID(1), "", false, hostapp::ConnectionRoute::local};
    EXPECT_EQ(MainWords::routeText(device).toStdString(), "Connected on this network");
    device.route = hostapp::ConnectionRoute::tailscale;
    // Changed together with the route, so that the two fields never contradict each other when the
    // text is asked for.
    device.isOverTailscale = true;
    EXPECT_EQ(MainWords::routeText(device).toStdString(), "Connected over Tailscale");
    device.route = hostapp::ConnectionRoute::away;
    device.isOverTailscale = false;
    EXPECT_EQ(MainWords::routeText(device).toStdString(), "Connected from away");
    // An empty name falls back to a general one, so a row for such a device is never blank.
    EXPECT_EQ(MainWords::deviceName("").toStdString(), "Paired device");
}

TEST(MainWordsTest, PairingIsBlockedOnlyWhenReadyWithoutAnyAddress) {
    hostapp::HostModelState state;
    state.phase = Phase::ready;
    EXPECT_TRUE(MainWords::pairingBlockedText(state).has_value());
    // One address is enough to lift the block, even if it is the Tailscale one.
    state.tailscaleAddress = "100.64.0.1";
    EXPECT_FALSE(MainWords::pairingBlockedText(state).has_value());
    // The address goes away again before the phase changes, so the last check shows that a missing
    // address blocks nothing while the host is still starting.
    state.tailscaleAddress.reset();
    state.phase = Phase::starting;
    EXPECT_FALSE(MainWords::pairingBlockedText(state).has_value());
}

}  // namespace
}  // namespace velmor::hostui
