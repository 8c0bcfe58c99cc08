// Capture, inventory and display changes on a real X server: Xorg with the dummy driver, started by each test.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "apps/host/streaming/display_changes.hpp"
#include "apps/host/streaming/randr_display_inventory.hpp"
#include "apps/host/streaming/capture_pipeline.hpp"
#include "apps/host/streaming/x11_capture_source.hpp"
#include "apps/host/display/randr_monitor_provider.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "tests/apps/host/streaming/capture_recorder.hpp"
#include "tests/apps/host/streaming/x11_fixture.hpp"

namespace velmor::hoststreaming::testing {
namespace {

using namespace std::chrono_literals;

// One inventory object answers before and after each xrandr call, so its answers must follow the
// server's current layout, not a snapshot taken when it was constructed.
TEST(X11Capture, InventoryListsOutputsWithTheirPlaceAndMirrors) {
    auto server = startDummyOrSkip();
    if (!server) GTEST_SKIP() << "no Xorg dummy here";
    RandRDisplayInventory inventory(server->displayName());
    auto displays = inventory.displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].name, "DUMMY0");
    // The key comes from the monitor's EDID, so a display without one must still be listed, with
    // an empty key rather than an invented one.
    EXPECT_TRUE(displays[0].key.empty()) << "no EDID, no key";
    EXPECT_EQ(displays[0].frame, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(inventory.mainDisplay(), displays[0].id);
    EXPECT_EQ(inventory.pixelSize(displays[0].id), (video::DisplayPixelSize{1920, 1080}));
    EXPECT_FALSE(inventory.isAsleep(displays[0].id)) << "no DPMS: never asleep";
    EXPECT_FALSE(inventory.isBuiltIn(displays[0].id));

    // RandR wants this order: create the mode, attach it to the output, then switch the output on
    // with it. The timings give about 60 Hz: 40.00 MHz / (1056 x 628 total pixels) = 60.3.
    ASSERT_TRUE(xrandr(*server, "--newmode t800 40.00 800 840 968 1056 600 601 605 628"));
    ASSERT_TRUE(xrandr(*server, "--addmode DUMMY1 t800"));
    ASSERT_TRUE(xrandr(*server, "--output DUMMY1 --mode t800 --right-of DUMMY0"));
    displays = inventory.displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[1].name, "DUMMY1");
    // The left edge is the width of the display beside it: DUMMY0 covers x 0 to 1919, so DUMMY1
    // starts at 1920.
    EXPECT_EQ(displays[1].frame, (Rect{1920, 0, 800, 600}));
    EXPECT_FALSE(displays[1].mirrorsAnother);
    // Both outputs now start at 0,0, and the 800x600 area lies inside the 1920x1080 one. The
    // mirror stays in the list and is only flagged, so callers must filter it themselves.
    ASSERT_TRUE(xrandr(*server, "--output DUMMY1 --same-as DUMMY0"));
    displays = inventory.displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_FALSE(displays[0].mirrorsAnother) << "the larger display is the one mirrored";
    EXPECT_TRUE(displays[1].mirrorsAnother);
}

TEST(X11Capture, TheBackingScaleIsTheDesktopsXftDpiOverNinetySix) {
    struct Case {
        const char* resources;
        int scale;
    };
    // The scale is 1 or 2, never a fraction. 144 / 96 = 1.5 rounds up to 2, 120 / 96 = 1.25 goes
    // down to 1, and 384 / 96 = 4 is held at 2. A missing or non-numeric value counts as 1. The
    // other entries check that the dpi line is found among its neighbours and without a tab or
    // final newline.
    const Case cases[] = {
        {"", 1},
        {"Xft.dpi:\t96\n", 1},
        {"Xcursor.size:\t24\nXft.dpi:\t192\nXft.hinting:\t1\n", 2},
        {"Xft.dpi: 144", 2},
        {"Xft.dpi:\t120\n", 1},
        {"Xft.dpi:\t384\n", 2},
        {"Xft.dpi:\tlarge\n", 1},
        {"Xft.antialias:\t1\n", 1},
    };
    // The parser is static and needs no server, so the table runs before the point where the test
    // may be skipped.
    for (const auto& c : cases) {
        EXPECT_EQ(RandRDisplayInventory::backingScaleOf(c.resources), c.scale) << c.resources;
    }
    auto server = startDummyOrSkip();
    if (!server) GTEST_SKIP() << "no Xorg dummy here";
    RandRDisplayInventory inventory(server->displayName());
    EXPECT_EQ(inventory.backingScale(), 1);
    auto x = hostsystem::XConnection::open(server->displayName());
    // The setting is changed over a second connection while the inventory stays open, so the next
    // call has to read the resources again to see 2.
    setDesktopDpi(*x, 192);
    EXPECT_EQ(inventory.backingScale(), 2);
}

// The monitor lives as long as the handle from the provider. Releasing the handle while the stream
// runs is what ends the capture here.
TEST(X11Capture, AMonitorOfOursIsADisplayCapturedAsItsRegionUntilItGoes) {
    auto server = startDummyOrSkip();
    if (!server) GTEST_SKIP() << "no Xorg dummy here";
    hostdisplay::RandRMonitorProvider provider(hostsystem::XConnection::open(server->displayName()));
    auto handle = provider.make(video::VirtualDisplaySpec{589, 1278, 60, 1});
    ASSERT_TRUE(handle);
    const auto id = handle->displayID();
    RandRDisplayInventory inventory(server->displayName());
    auto displays = inventory.displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[1].id, id);
    EXPECT_TRUE(displays[1].name.starts_with("velmor-"));
    EXPECT_EQ(displays[1].frame, (Rect{1920, 0, 589, 1278}));
    EXPECT_TRUE(displays[1].key.empty());
    EXPECT_EQ(inventory.pixelSize(id), (video::DisplayPixelSize{589, 1278}));
    X11CaptureSource source(server->displayName());
    const auto listed = source.displays();
    // The capture source and the inventory must use the same ids, since an id from one is handed
    // to the other.
    EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end());

    auto x = hostsystem::XConnection::open(server->displayName());
    // The window uses root coordinates and the probe uses picture coordinates. Probe 50,50 in a
    // region starting at x 1920 is root pixel 1970,50, inside the window's 1930 to 2029. A capture
    // taken from the root's origin would miss the red.
    TestWindow red(*x, 1920 + 10, 10, 100, 100, 0xff0000);
    auto recorder = std::make_shared<Recorder>();
    recorder->probe = std::pair{50, 50};
    auto stream = source.makeStream(id, configuration(589, 1278), recorder);
    stream->start();
    EXPECT_TRUE(recorder->waitFor([&] { return recorder->count > 0; }));
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->lastSize, std::pair(589, 1278));
        EXPECT_EQ(recorder->lastProbe, (std::array<std::uint8_t, 3>{0, 0, 0xff})) << "BGR of the red window";
    }
    // Nobody has called stop yet: the stream must notice the loss itself and report it to the
    // recorder. The stop call afterwards checks that stopping an already ended stream is accepted.
    handle.reset();
    EXPECT_TRUE(recorder->waitFor([&] { return recorder->stop.has_value(); }));
    EXPECT_EQ(recorder->stop->second, X11CaptureSource::outputGone);
    stream->stop();
}

TEST(X11Capture, AForcedPictureAtStartThenPicturesOnlyForDamageOnTheOutput) {
    auto server = startDummyOrSkip();
    if (!server) GTEST_SKIP() << "no Xorg dummy here";
    X11CaptureSource source(server->displayName());
    ASSERT_TRUE(source.isAllowed());
    auto ids = source.displays();
    ASSERT_EQ(ids.size(), 1u);
    auto recorder = std::make_shared<Recorder>();
    recorder->probe = std::pair{150, 150};
    auto stream = source.makeStream(ids[0], configuration(1920, 1080), recorder);
    stream->start();
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->count >= 1; })) << "an idle screen still gives one picture";
    EXPECT_EQ(recorder->lastSize, (std::pair{1920, 1080}));

    auto x = hostsystem::XConnection::open(server->displayName());
    TestWindow window(*x, 100, 100, 200, 200, 0xff0000);
    // Waits for the colour, not for a higher count, because a picture can arrive before the window
    // is painted. The probe at 150,150 lies inside the window, which spans 100 to 299 both ways.
    ASSERT_TRUE(recorder->waitFor([&] {
        return recorder->lastProbe == std::array<std::uint8_t, 3>{0x00, 0x00, 0xff};
    })) << "the red window shows in a picture (BGR0)";

    // An update forces a picture of its own, damage or not.
    int before = 0;
    {
        // The count is read before the update; read afterwards, it could already include the
        // forced picture and the wait would time out.
        std::lock_guard lock(recorder->mutex);
        before = recorder->count;
    }
    stream->update(configuration(960, 540));
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->count > before; }));
    stream->stop();
}

TEST(X11Capture, SkipsTicksWhileEveryBufferIsHeld) {
    auto server = startDummyOrSkip();
    if (!server) GTEST_SKIP() << "no Xorg dummy here";
    X11CaptureSource source(server->displayName());
    auto recorder = std::make_shared<Recorder>();
    // The recorder holds on to each picture it gets, so its buffer cannot go back to the pool.
    recorder->keeps = true;
    auto stream = source.makeStream(source.displays().at(0), configuration(1920, 1080, 60), recorder);
    stream->start();
    auto x = hostsystem::XConnection::open(server->displayName());
    // Declared after the connection, so the windows are destroyed before the connection they were
    // created on.
    std::vector<std::unique_ptr<TestWindow>> windows;
    // Adds one window per round and waits up to 200 ms between them, because damage that falls
    // within one tick can merge into a single picture. It ends as soon as six pictures have come.
    for (int i = 0; i < 12 && !recorder->waitFor([&] { return recorder->count >= 6; }, 200ms); ++i) {
        windows.push_back(std::make_unique<TestWindow>(*x, 10 + i * 20, 10, 15, 15, 0x00ff00));
    }
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->count >= 6; }));
    for (int i = 0; i < 5; ++i) windows.push_back(std::make_unique<TestWindow>(*x, 400 + i * 20, 10, 15, 15, 0x0000ff));
    // Passing means the full 300 ms go by with the count no higher than the pool size, although
    // five new windows have caused damage.
    EXPECT_FALSE(recorder->waitFor([&] { return recorder->count > X11CaptureSource::poolSize; }, 300ms))
        << "no buffer free: no picture";
    {
        // Clearing the kept pictures gives their buffers back, and switching off keeping stops the
        // pool from draining again. Both happen under the lock because the running stream still
        // delivers to this recorder.
        std::lock_guard lock(recorder->mutex);
        recorder->kept.clear();
        recorder->keeps = false;
    }
    // Fresh damage gives the stream a reason to capture again. A count above the pool size shows
    // that released buffers are reused.
    windows.push_back(std::make_unique<TestWindow>(*x, 700, 10, 15, 15, 0xffffff));
    EXPECT_TRUE(recorder->waitFor([&] { return recorder->count > X11CaptureSource::poolSize; }));
    stream->stop();
}

TEST(X11Capture, AnOutputThatLosesItsCrtcStopsTheStream) {
    auto server = startDummyOrSkip();
    if (!server) GTEST_SKIP() << "no Xorg dummy here";
    ASSERT_TRUE(xrandr(*server, "--newmode t800 40.00 800 840 968 1056 600 601 605 628"));
    ASSERT_TRUE(xrandr(*server, "--addmode DUMMY1 t800"));
    ASSERT_TRUE(xrandr(*server, "--output DUMMY1 --mode t800 --right-of DUMMY0"));
    X11CaptureSource source(server->displayName());
    auto ids = source.displays();
    ASSERT_EQ(ids.size(), 2u);
    auto recorder = std::make_shared<Recorder>();
    auto stream = source.makeStream(ids[1], configuration(800, 600), recorder);
    stream->start();
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->count >= 1; }));
    EXPECT_EQ(recorder->lastSize, (std::pair{800, 600}));
    // Switching off takes the CRTC away but leaves the output itself, so the stream must watch for
    // the lost CRTC, not only for a vanished output.
    ASSERT_TRUE(xrandr(*server, "--output DUMMY1 --off"));
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->stop.has_value(); }));
    EXPECT_EQ(recorder->stop->first, "X11Capture");
    EXPECT_EQ(recorder->stop->second, X11CaptureSource::outputGone);
    stream->stop();

    // Making a stream for a dead id still succeeds; the error comes only from start, so callers
    // must be ready to catch it there.
    auto gone = source.makeStream(ids[1], configuration(800, 600), recorder);
    EXPECT_THROW(gone->start(), CaptureError);
}

TEST(X11Capture, DisplayChangesReportAModeChange) {
    auto server = startDummyOrSkip();
    if (!server) GTEST_SKIP() << "no Xorg dummy here";
    DisplayChanges changes(server->displayName());
    // Subscribes before the mode is touched, so the change cannot slip by, and the check below
    // shows that a new subscriber gets no initial event.
    auto stream = changes.changes();
    EXPECT_FALSE(stream.tryNext());
    ASSERT_TRUE(xrandr(*server, "--newmode t1280 74.25 1280 1390 1430 1650 720 725 730 750"));
    ASSERT_TRUE(xrandr(*server, "--addmode DUMMY0 t1280"));
    ASSERT_TRUE(xrandr(*server, "--output DUMMY0 --mode t1280"));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<bool> change;
    // The condition tests whether an event arrived, not its value: an event carrying false also
    // ends the loop. tryNext returns empty when nothing is waiting, hence the short sleeps and the
    // ten second limit.
    while (!(change = stream.tryNext()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(change);
    changes.stop();
    // Stopping the watcher must also finish the streams it handed out, so that a reader can tell
    // the end from a quiet spell.
    EXPECT_TRUE(stream.isFinished());
}

}  // namespace
}  // namespace velmor::hoststreaming::testing
