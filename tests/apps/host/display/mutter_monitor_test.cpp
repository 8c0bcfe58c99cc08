// The device's display on GNOME on Wayland: a private headless mutter with PipeWire, started by each test.
#include <algorithm>
#include <atomic>
#include <set>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "apps/host/display/mutter_display_config.hpp"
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
    EXPECT_EQ(mutterMonitors(), std::vector<DisplayID>{monitor->displayID()});
    std::atomic<int> pictures{0};
    std::atomic<int> width{0};
    std::atomic<bool> gone{false};
    auto watch = watchMutterMonitor(
        monitor->displayID(),
        [&](const MutterPicture& picture) {
            width = picture.width;
            ++pictures;
        },
        [&] { gone = true; });
    ASSERT_TRUE(watch);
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
    EXPECT_TRUE(gone);
    EXPECT_TRUE(mutterMonitors().empty());
    EXPECT_FALSE(watchMutterMonitor(id, [](const MutterPicture&) {}, [] {}));
    EXPECT_TRUE(waitUntil([&] { return gnome->displayState().find("Virtual remote monitor") == std::string::npos; }))
        << gnome->displayState();
}

}  // namespace
}  // namespace velmor::hostdisplay

namespace velmor::hostdisplay {
namespace {

using namespace std::chrono_literals;

// The device's display becomes GNOME's primary monitor at the origin, drawn at its spec's scale, with GNOME's
// own monitor beside it (separate) or showing the same picture (mirrored), which GNOME allows only at one
// size; at another size the mirrored choice places it beside too.
TEST(MutterDisplays, TheDevicesDisplayIsMainWithGnomesMonitorBesideItOrMirroringItWhereSizesAllow) {
    if (!velmor::testing::HeadlessGnome::isInstalled()) GTEST_SKIP() << "mutter, PipeWire or WirePlumber missing";
    std::string failure;
    auto gnome = velmor::testing::HeadlessGnome::start(&failure);
    ASSERT_TRUE(gnome) << failure;
    gnome->enter();
    MutterDisplays displays(10s);
    MutterDisplayConfig config(10s);
    const auto before = displays.onlineDisplays();
    ASSERT_EQ(before.size(), 1u);
    const DisplayID own = before.front();
    EXPECT_EQ(displays.mainDisplay(), own);

    struct Case {
        const char* name;
        VirtualDisplaySpec spec;
        bool mirrored;
        double scale;                                   // the device's display's
        std::optional<DisplayPlacement> ownPlacement;  // GNOME's own monitor's, the device's display being D
    };
    const Case cases[] = {
        {"separate", {589, 1278, 60}, false, 2.0, DisplayPlacement{own, 1178, 0, std::nullopt}},
        {"mirrored at another size: beside", {589, 1278, 60}, true, 2.0, DisplayPlacement{own, 1178, 0, std::nullopt}},
        // 1280 x 800 at scale 2 would be smaller than GNOME's least logical monitor: scale 1.
        {"mirrored at one size", {640, 400, 60}, true, 1.0, std::nullopt},
    };
    MutterVirtualMonitorProvider provider({10s, 10s});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto monitor = provider.makeMonitor(c.spec);
        ASSERT_TRUE(monitor);
        const DisplayID device = monitor->displayID();
        ASSERT_TRUE(velmor::testing::waitUntil([&] { return displays.isOnline(device); }));
        EXPECT_TRUE(displays.isShowing(c.spec, device));

        video::ArrangementLedger ledger;
        ledger.save(displays.current(), device);
        const auto target = ledger.withMain(device, c.spec.widthPixels(), c.mirrored,
                                            std::set<std::uint32_t>{own, device});
        ASSERT_TRUE(displays.apply(target, device, c.spec)) << gnome->displayState();
        EXPECT_TRUE(velmor::testing::waitUntil([&] { return displays.mainDisplay() == device; }))
            << gnome->displayState();
        const auto now = displays.current();
        const auto ownNow = std::find_if(now.begin(), now.end(), [&](const auto& p) { return p.id == own; });
        ASSERT_NE(ownNow, now.end());
        EXPECT_EQ(*ownNow, c.ownPlacement.value_or(DisplayPlacement{own, 0, 0, device}));
        const auto state = config.read();
        ASSERT_TRUE(state);
        ASSERT_TRUE(state->logicalOf(monitor->connector()));
        EXPECT_EQ(state->logicalOf(monitor->connector())->scale, c.scale);

        // When the device's display goes, GNOME's own monitor is the main one again, at the origin.
        monitor.reset();
        EXPECT_TRUE(velmor::testing::waitUntil([&] {
            return displays.onlineDisplays() == before &&
                   displays.current() == std::vector<DisplayPlacement>{{own, 0, 0, std::nullopt}};
        })) << gnome->displayState();
    }
}

}  // namespace
}  // namespace velmor::hostdisplay

namespace velmor::hostdisplay {
namespace {

// Where GNOME's own 1280 x 800 monitor goes beside the device's 1178 x 2556 display drawn at scale 2: right of
// its 1178 pixels where GNOME lays monitors out by pixels, right of its 589 points where it lays them out by
// their scale ("layout-mode" 1, as with fractional scaling on), since GNOME refuses monitors that do not touch.
TEST(MutterDisplays, GnomesOwnMonitorTouchesTheDevicesDisplayInEitherLayoutMode) {
    const DisplayID device = nextMutterDisplayID();
    claimMutterConnector("Meta-9", device);
    const DisplayID own = mutterDisplayID("Meta-0");
    auto state = [](bool logicalLayout) {
        MutterDisplayState s;
        s.monitors = {{"Meta-0", "MetaVirtualMonitor", {{"1280x800@60.000", 1280, 800, {1.0}, true}}},
                      {"Meta-9", mutterVirtualProduct, {{"1178x2556@60.000", 1178, 2556, {1.0, 2.0}, true}}}};
        s.logical = {{0, 0, 1.0, 0, true, {"Meta-0"}, {}}, {1280, 0, 1.0, 0, false, {"Meta-9"}, {}}};
        s.logicalLayout = logicalLayout;
        return s;
    };
    const VirtualDisplaySpec spec{589, 1278, 60};
    struct Case {
        const char* name;
        bool logicalLayout;
        std::optional<std::uint32_t> mirrorOf;  // what the target asks of GNOME's own monitor
        int ownX;
    };
    const Case cases[] = {
        {"separate, by pixels", false, std::nullopt, 1178},
        {"separate, by scale", true, std::nullopt, 589},
        {"mirrored at another size, by pixels", false, device, 1178},
        {"mirrored at another size, by scale", true, device, 589},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<DisplayPlacement> target = {{device, 0, 0, std::nullopt},
                                                      {own, c.mirrorOf ? 0 : 1178, 0, c.mirrorOf}};
        const auto logical = MutterDisplays::layout(state(c.logicalLayout), target, device, spec);
        ASSERT_TRUE(logical);
        ASSERT_EQ(logical->size(), 2u);
        for (const auto& l : *logical) {
            ASSERT_EQ(l.connectors.size(), 1u);
            const bool isDevice = l.connectors.front() == "Meta-9";
            EXPECT_EQ(l.x, isDevice ? 0 : c.ownX) << l.connectors.front();
            EXPECT_EQ(l.y, 0);
            EXPECT_EQ(l.primary, isDevice);
            EXPECT_EQ(l.scale, isDevice ? 2.0 : 1.0);
            EXPECT_EQ(l.modes, std::vector<std::string>{isDevice ? "1178x2556@60.000" : "1280x800@60.000"});
        }
    }
    releaseMutterConnector(device);
    EXPECT_NE(mutterDisplayID("Meta-9"), device);
}

}  // namespace
}  // namespace velmor::hostdisplay
