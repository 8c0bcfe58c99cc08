// Capture and inventory on GNOME on Wayland: a private headless mutter with PipeWire, started by each test.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/host/streaming/display_changes.hpp"
#include "apps/host/streaming/mutter_capture_source.hpp"
#include "apps/host/streaming/mutter_display_inventory.hpp"
#include "apps/host/display/mutter_virtual_monitor.hpp"
#include "tests/apps/host/streaming/capture_recorder.hpp"
#include "tests/servers/gtk_test_window.hpp"
#include "tests/servers/headless_gnome.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hoststreaming::testing {
namespace {

using namespace std::chrono_literals;

// A desktop at rest sends no pictures: the stream starts with the newest one the monitor has and shows it again
// under a new configuration; the pictures are copies that outlive the compositor's buffers; the monitor's going
// stops the stream, and after stop() nothing more arrives.
TEST(MutterCapture, TheDevicesMonitorIsShownAtRestAgainOnUpdateAndStopsWhenItGoes) {
    if (!velmor::testing::HeadlessGnome::isInstalled()) GTEST_SKIP() << "mutter, PipeWire or WirePlumber missing";
    std::string failure;
    auto gnome = velmor::testing::HeadlessGnome::start(&failure);
    ASSERT_TRUE(gnome) << failure;
    gnome->enter();
    MutterCaptureSource source(10s);
    const auto gnomes = source.displays();
    ASSERT_EQ(gnomes.size(), 1u) << "GNOME's own monitor";
    EXPECT_THROW(source.makeStream(7, configuration(1280, 800), {})->start(), CaptureError);

    hostdisplay::MutterVirtualMonitorProvider provider({10s, 10s});
    auto monitor = provider.makeMonitor({640, 400, 60});
    ASSERT_TRUE(monitor);
    const auto id = monitor->displayID();
    EXPECT_THAT(source.displays(), ::testing::UnorderedElementsAre(gnomes.front(), id));

    auto recorder = std::make_shared<Recorder>();
    recorder->keeps = true;
    auto stream = source.makeStream(id, configuration(1280, 800), recorder);
    stream->start();
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->count >= 1; })) << "no picture of a desktop at rest";
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->lastSize, std::pair(1280, 800));
        const auto& first = *recorder->kept.front();
        EXPECT_EQ(first.configuredWidth, 1280);
        EXPECT_GE(first.buffer.bytesPerRow, 1280 * 4);
        EXPECT_TRUE(first.buffer.isValid());
    }

    const int before = recorder->count;
    stream->update(configuration(640, 400));
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->count > before; })) << "the update showed nothing";
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->kept.back()->configuredWidth, 640);
    }

    // The inventory sees GNOME's own monitor, primary, and the device's beside it.
    MutterDisplayInventory inventory(10s);
    const auto displays = inventory.displays();
    ASSERT_EQ(displays.size(), 2u);
    const auto& device = displays[0].id == id ? displays[0] : displays[1];
    const auto& own = displays[0].id == id ? displays[1] : displays[0];
    EXPECT_EQ(device.name, hostdisplay::mutterVirtualProduct);
    EXPECT_EQ(device.frame, (Rect{1280, 0, 1280, 800}));
    EXPECT_TRUE(own.isMain);
    EXPECT_EQ(inventory.mainDisplay(), own.id);
    EXPECT_EQ(inventory.pixelSize(id), (video::DisplayPixelSize{1280, 800}));
    EXPECT_FALSE(inventory.isBuiltIn(id));
    EXPECT_EQ(inventory.backingScale(), 2);

    monitor.reset();
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->stop.has_value(); }));
    EXPECT_EQ(recorder->stop, std::pair(std::string(gnomeCaptureDomain), long{MutterCaptureSource::monitorGone}));
    stream->stop();
    const int atStop = recorder->count;
    stream->update(configuration(1280, 800));
    EXPECT_EQ(recorder->count, atStop);
    // The copies stay readable after the monitor and its buffers are gone.
    std::lock_guard lock(recorder->mutex);
    const auto pixels = recorder->kept.front()->buffer.pixels;
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(1280 * 4 * 800));
    const std::vector<std::uint8_t> lastRow(pixels.end() - 1280 * 4, pixels.end());
    EXPECT_EQ(lastRow.size(), 1280u * 4);
}

// GNOME's own monitor is recorded while a stream of it runs: its pictures come at its size, with the window
// on it, and its recording's session takes the input for it; the session goes with the stream.
TEST(MutterCapture, GnomesOwnMonitorIsRecordedAndTakesInputWhileItsStreamRuns) {
    if (!velmor::testing::HeadlessGnome::isInstalled()) GTEST_SKIP() << "mutter, PipeWire or WirePlumber missing";
    std::string failure;
    auto gnome = velmor::testing::HeadlessGnome::start(&failure);
    ASSERT_TRUE(gnome) << failure;
    gnome->enter();
    const auto window = velmor::testing::GtkTestWindow::open(
        *gnome, 1280, 800, 1, &failure, velmor::testing::GtkTestWindow::Changes::none, 0x20b040);
    ASSERT_TRUE(window) << failure;
    MutterCaptureSource source(10s);
    const auto own = source.displays();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_FALSE(hostdisplay::mutterRemoteSession(own.front()));

    // A pixel away from the pointer, which is drawn into the pictures.
    auto recorder = std::make_shared<Recorder>();
    recorder->probe = std::pair{320, 200};
    auto stream = source.makeStream(own.front(), configuration(1280, 800), recorder);
    stream->start();
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->count >= 1; })) << "no picture of GNOME's monitor";
    // BGRx.
    const std::array<std::uint8_t, 3> green{0x40, 0xb0, 0x20};
    EXPECT_TRUE(recorder->waitFor([&] { return recorder->lastProbe == green; }))
        << "not the window's green but " << ::testing::PrintToString(recorder->lastProbe);
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->lastSize, std::pair(1280, 800));
    }
    const auto session = hostdisplay::mutterRemoteSession(own.front());
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->stream.empty());

    stream->stop();
    EXPECT_FALSE(hostdisplay::mutterRemoteSession(own.front()))
        << "the recording's session outlived its stream";
}

// GNOME's monitors changing (the device's monitor coming and going) reaches the watch; stop ends its stream.
TEST(MutterCapture, DisplayChangesReportAMonitorThatComesAndGoes) {
    if (!velmor::testing::HeadlessGnome::isInstalled()) GTEST_SKIP() << "mutter, PipeWire or WirePlumber missing";
    std::string failure;
    auto gnome = velmor::testing::HeadlessGnome::start(&failure);
    ASSERT_TRUE(gnome) << failure;
    gnome->enter();
    MutterDisplayChanges changes;
    auto stream = changes.changes();
    EXPECT_FALSE(stream.tryNext());
    hostdisplay::MutterVirtualMonitorProvider provider({10s, 10s});
    auto monitor = provider.makeMonitor({640, 400, 60});
    ASSERT_TRUE(monitor);
    for (const char* step : {"made", "removed"}) {
        SCOPED_TRACE(step);
        EXPECT_TRUE(velmor::testing::waitUntil([&] { return stream.tryNext().has_value(); }));
        while (stream.tryNext()) {
        }
        monitor.reset();
    }
    changes.stop();
    EXPECT_TRUE(stream.isFinished());
}

}  // namespace
}  // namespace velmor::hoststreaming::testing
