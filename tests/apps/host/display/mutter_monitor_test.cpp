// The device's display on GNOME on Wayland: a private headless mutter with PipeWire, started by each test.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "apps/host/display/mutter_virtual_monitor.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/servers/headless_gnome.hpp"

namespace velmor::hostdisplay {
namespace {

using namespace std::chrono_literals;

using velmor::testing::waitUntil;

TEST(MutterVirtualMonitor, ABusWithoutGnomesInterfacesIsRefusedAndMakesNoDisplay) {
    velmor::testing::SessionBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const auto found = MutterInterfaces::probe(2s);
    EXPECT_FALSE(found.screenCastVersion);
    EXPECT_FALSE(found.remoteDesktopVersion);
    EXPECT_FALSE(found.usable());
    EXPECT_EQ(MutterVirtualMonitorProvider({2s, 2s}).make({589, 1278, 60}), nullptr);
}

TEST(MutterVirtualMonitor, VersionsBelowTheKnownOnesAreNotUsable) {
    struct Case {
        std::optional<int> screenCast;
        std::optional<int> remoteDesktop;
        bool usable;
    };
    const Case cases[] = {{4, 1, true}, {5, 2, true}, {3, 1, false}, {4, 0, false}, {std::nullopt, 1, false},
                          {4, std::nullopt, false}};
    for (const auto& c : cases) {
        EXPECT_EQ((MutterInterfaces{c.screenCast, c.remoteDesktop}.usable()), c.usable);
    }
}

TEST(MutterVirtualMonitor, AMonitorOfTheDevicesSizeShowsPicturesTakesANewSizeAndGoesWithItsHandle) {
    if (!velmor::testing::HeadlessGnome::isInstalled()) GTEST_SKIP() << "mutter, PipeWire or WirePlumber missing";
    std::string failure;
    auto gnome = velmor::testing::HeadlessGnome::start(&failure);
    ASSERT_TRUE(gnome) << failure;
    gnome->enter();
    const auto found = MutterInterfaces::probe(5s);
    EXPECT_EQ(found.screenCastVersion, 4);
    EXPECT_EQ(found.remoteDesktopVersion, 1);
    ASSERT_TRUE(found.usable());

    MutterVirtualMonitorProvider provider({10s, 10s});
    auto monitor = provider.makeMonitor({589, 1278, 60});
    ASSERT_TRUE(monitor);
    EXPECT_NE(monitor->displayID(), 0u);
    EXPECT_EQ(monitor->streamSize(), std::pair(1178, 2556));
    EXPECT_TRUE(waitUntil([&] { return gnome->displayState().find("1178, 2556") != std::string::npos; }))
        << gnome->displayState();
    std::atomic<int> pictures{0};
    std::atomic<int> width{0};
    monitor->deliverTo([&](const MutterPicture& picture) {
        width = picture.width;
        ++pictures;
    });
    // The compositor paints a new monitor once; an idle desktop sends nothing more.
    EXPECT_TRUE(waitUntil([&] { return pictures > 0; }));
    EXPECT_EQ(width, 1178);

    const auto id = monitor->displayID();
    ASSERT_TRUE(monitor->resize({700, 500, 60}));
    EXPECT_EQ(monitor->displayID(), id);
    EXPECT_EQ(monitor->streamSize(), std::pair(1400, 1000));
    EXPECT_TRUE(waitUntil([&] { return gnome->displayState().find("1400, 1000") != std::string::npos; }))
        << gnome->displayState();

    monitor.reset();
    EXPECT_TRUE(waitUntil([&] { return gnome->displayState().find("Virtual remote monitor") == std::string::npos; }))
        << gnome->displayState();
}

}  // namespace
}  // namespace velmor::hostdisplay
