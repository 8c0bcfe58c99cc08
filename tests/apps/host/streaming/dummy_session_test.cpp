// The session's capture side end to end on the Xorg dummy: the live display controller, the RandR inventory,
// the XCB capture and the software encoder, with a scripted member; frames decoded with libavcodec.
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "apps/host/streaming/randr_display_inventory.hpp"
#include "apps/host/streaming/stream_session.hpp"
#include "apps/host/streaming/x11_capture_source.hpp"
#include "apps/host/display/live_display_controller.hpp"
#include "apps/host/display/randr_monitor_provider.hpp"
#include "apps/host/display/randr_screen.hpp"
#include "kit/support/blocking_pool.hpp"
#include "tests/apps/host/streaming/capture_fakes.hpp"
#include "tests/apps/host/streaming/x11_fixture.hpp"

namespace velmor::hoststreaming::testing {
namespace {

using protocol::VideoCodecSet;

// Decodes H.264 access units one after another.
class H264Decoder {
  public:
    // The decoder needs no size or parameters up front. It takes them from the stream itself, so
    // the first unit fed to it has to be a keyframe.
    H264Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        avcodec_open2(context_, codec, nullptr);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~H264Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    // The decoded picture's size and the luma at a point, when the unit gave a picture.
    // `brightRun`: how many pixels of the probe's row are bright.
    struct Picture {
        int width = 0;
        int height = 0;
        int luma = 0;
        int brightRun = 0;
    };
    // Gives nothing when the decoder refuses the unit or has no picture ready yet. A probe outside
    // the picture still returns the size, with luma and brightRun left at 0.
    std::optional<Picture> decode(const std::vector<std::uint8_t>& unit, int probeX, int probeY) {
        // libavcodec wants zeroed padding behind the packet's data, which av_new_packet allocates
        // and the vector does not have. Hence the copy.
        av_new_packet(packet_, static_cast<int>(unit.size()));
        std::memcpy(packet_->data, unit.data(), unit.size());
        int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent < 0 || avcodec_receive_frame(context_, frame_) < 0) return std::nullopt;
        Picture p{frame_->width, frame_->height, 0, 0};
        if (probeX < p.width && probeY < p.height) {
            // data[0] is the luma plane. Its rows lie linesize bytes apart, which can be more than
            // the width, so stepping by the width would drift sideways.
            const auto* row = frame_->data[0] + probeY * frame_->linesize[0];
            p.luma = row[probeX];
            for (int i = 0; i < p.width; ++i) p.brightRun += row[i] > 200 ? 1 : 0;
        }
        // The pixels go back to the decoder here, so everything the caller needs has already been
        // copied into the Picture.
        av_frame_unref(frame_);
        return p;
    }

  private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// A session over the live X11 pieces of one dummy server. The session's clock can be moved ahead by hand.
struct LiveRig {
    // Members are destroyed from the bottom up. The server stands first so that it outlives the X
    // connections of the members below it, and the controller stands above the virtual displays
    // that were built from it.
    std::unique_ptr<velmor::testing::XServer> server;
    velmor::testing::TemporaryFolder folder;
    asio::io_context context;
    std::unique_ptr<hostdisplay::VirtualDisplayController> controller;
    std::shared_ptr<RandRDisplayInventory> inventory;
    std::shared_ptr<SessionVirtualDisplays> virtuals;
    std::shared_ptr<CapturePipeline> pipeline;
    std::shared_ptr<StreamSession> session;
    // Microseconds added to the session's clock. The real clock runs on underneath, so a test can
    // pass a waiting time without sleeping.
    std::atomic<std::uint64_t> ahead{0};
    std::shared_ptr<NullPoster> poster = std::make_shared<NullPoster>();
    std::vector<std::shared_ptr<ScriptedConnection>> connections;

    // With `onOneOutput` the device's display is a RandR monitor, as on an X server without spare outputs.
    bool start(bool makesDisplays = true, bool onOneOutput = false) {
        server = startDummyOrSkip();
        if (!server) return false;
        const auto name = server->displayName();
        std::shared_ptr<hostdisplay::VirtualDisplayProviding> provider;
        // Left null for the spare-output cases, where the shown display must not be a monitor
        // display.
        if (onOneOutput) provider = std::make_shared<hostdisplay::RandRMonitorProvider>(hostsystem::XConnection::open(name));
        controller = hostdisplay::makeLiveDisplayController(
            context.get_executor(), [] { return hostdisplay::VirtualDisplayController::Layout::main; }, name,
            std::make_shared<hostdisplay::ArrangementRecordFile>(folder.path() / "display-arrangement.json"),
            provider);
        inventory = std::make_shared<RandRDisplayInventory>(name);
        if (makesDisplays) {
            virtuals = std::make_shared<ControllerVirtualDisplays>(*controller);
        } else {
            auto none = std::make_shared<FakeVirtualDisplays>(*fakeInventory);
            none->makesNothing = true;
            virtuals = none;
        }
        CapturePipeline::Platform sp;
        sp.source = std::make_shared<X11CaptureSource>(name);
        pipeline = CapturePipeline::make(std::move(sp));
        // The clock callback captures this rig, so the rig has to stay where it is while the
        // session lives.
        session = StreamSession::make(
            context.get_executor(), sessionPlatform(inventory, virtuals, pipeline, [this] {
                return transport::TransportClock::monotonicMicros() + ahead.load();
            }));
        return true;
    }
    ~LiveRig() {
        // A skipped test gets here with nothing started.
        if (!session) return;
        // Every device leaves, which ends the session.
        for (auto& c : connections) {
            if (auto m = session->member(c.get())) session->memberLeft(m);
        }
        // The order goes from user to provider: the members leave, the capture stops, the session
        // gives up its display, and only then is the controller closed.
        run(pipeline->stop());
        run(session->letGoOfVirtualDisplay());
        controller->close();
        // Work still on the blocking pool may refer to the members that are about to be destroyed,
        // so it is waited for first.
        support::BlockingPool::shared().waitUntilIdle();
        // An io_context that has run out of work refuses to run until it is restarted. The poll
        // then runs the handlers that are ready, without waiting for more.
        context.restart();
        context.poll();
    }
    template <class T>
    T run(asio::awaitable<T> body) {
        return runOn(context, session->strand(), std::move(body));
    }
    // The connection is kept in the rig so that the destructor can make its member leave.
    std::pair<std::shared_ptr<ScriptedConnection>, std::shared_ptr<SessionMember>> member(VideoCodecSet codecs) {
        auto joined = joinScripted(*session, poster, codecs, 60);
        connections.push_back(joined.first);
        return joined;
    }
    // Runs the session's work until the condition holds (or a deadline passes).
    template <class Condition>
    bool until(Condition condition) {
        return runUntil(context, condition);
    }
    // The member's device asks for a display, and the session's work runs until the device has been told the
    // configuration that follows (and the displays, when it lists them).
    bool asks(const std::shared_ptr<ScriptedConnection>& connection, const std::shared_ptr<SessionMember>& from,
              protocol::ConfigureDisplay request) {
        // Both counts are taken before the request is handled, because the answer may already be
        // sent while handle() runs. `lists` must be set on the connection before this call, or the
        // display list is not waited for.
        const auto configured = connection->configured().size();
        const auto lists = connection->displayLists.size();
        run(session->handle(protocol::Message(request), from));
        return until([&] {
            return connection->configured().size() > configured &&
                   (!connection->lists || connection->displayLists.size() > lists);
        });
    }

    std::shared_ptr<FakeInventory> fakeInventory = std::make_shared<FakeInventory>();
};

// 393×852 points at scale 3 are 1179×2556 device pixels, the figures from which the sizes expected
// below follow.
protocol::ConfigureDisplay phone(protocol::DisplayMode mode = protocol::DisplayMode::fitDevice) {
    protocol::ConfigureDisplay r;
    r.widthPoints = 393;
    r.heightPoints = 852;
    r.scale = 3;
    r.maxFPS = 60;
    r.options = protocol::DisplayOptions{mode, protocol::DisplayTextSize::standard};
    return r;
}

// H.264 is the codec asked for because H264Decoder has to read the frames.
const VideoCodecSet deviceCodecs = VideoCodecSet::h264 | VideoCodecSet::displayOptions | VideoCodecSet::multipleDisplays;

TEST(DummySession, ADeviceDisplayIsMadeCapturedAndEncodedAtThePlannedSize) {
    // The device's display has the desktop's pixels per point: a 400-pixel window is 400 pixels of video on
    // a 96 dpi desktop and on a 192 dpi one, so what it shows has the size it has on this computer's screen.
    struct Case {
        const char* name;
        std::optional<int> dpi;
        bool onOneOutput;
        int width;
        int height;
    };
    // At 192 dpi the display is 1178×2556. At 96 dpi it is half that, 589×1278, and the video is
    // 588 wide because the odd width comes down to an even one. Without Xft.dpi the result is that
    // of 96 dpi.
    const Case cases[] = {
        {"spare output, no Xft.dpi", std::nullopt, false, 588, 1278},
        {"spare output, 96 dpi", 96, false, 588, 1278},
        {"spare output, 192 dpi", 192, false, 1178, 2556},
        {"RandR monitor, 192 dpi", 192, true, 1178, 2556},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveRig rig;
        if (!rig.start(true, c.onOneOutput)) GTEST_SKIP() << "no Xorg dummy here";
        auto x = hostsystem::XConnection::open(rig.server->displayName());
        // Set before the device asks, since the display's size is settled when it is made.
        if (c.dpi) setDesktopDpi(*x, *c.dpi);
        auto [connection, member] = rig.member(deviceCodecs);
        connection->lists = true;
        connection->videoReady = true;
        ASSERT_TRUE(rig.asks(connection, member, phone()));

        auto configured = connection->configured();
        ASSERT_EQ(configured.size(), 1u);
        EXPECT_EQ(configured[0].widthPixels, c.width);
        EXPECT_EQ(configured[0].heightPixels, c.height);
        ASSERT_EQ(connection->displayLists.size(), 1u);
        ASSERT_TRUE(connection->displayLists[0].displays.front().isDeviceDesktop);
        const auto shown = connection->displayLists[0].shownID;
        EXPECT_EQ(shown, connection->displayLists[0].displays.front().id) << "the device's own display is shown";
        EXPECT_EQ(hostdisplay::isMonitorDisplay(shown), c.onOneOutput);
        // An unset dpi compares unequal to 192 and so counts as scale 1.
        const int scale = c.dpi == 192 ? 2 : 1;
        EXPECT_EQ(rig.inventory->pixelSize(shown), (video::DisplayPixelSize{589 * scale, 1278 * scale}));

        // A white window on the device's display (black around it) reaches the device in the encoded picture.
        auto bounds = rig.inventory->bounds(shown);
        // The bounds place the display on the X screen. The window covers columns and rows 100 to
        // 499 of that display, so the probe at (300, 300) falls in its middle.
        TestWindow window(*x, static_cast<int>(bounds.x) + 100, static_cast<int>(bounds.y) + 100, 400, 400, 0xffffff);
        // Only queued here. The frames start to move when rig.until() below runs the context.
        asio::co_spawn(rig.session->strand(), rig.session->video().forwardFrames(), asio::detached);
        H264Decoder decoder;
        std::size_t decoded = 0;
        std::optional<H264Decoder::Picture> last;
        // Units are decoded in order and once each, as later ones build on earlier ones. `decoded`
        // lives outside the lambda to keep the place between calls. The first pictures may predate
        // the window, so the wait goes on until the probe is bright.
        bool sawWindow = rig.until([&] {
            while (decoded < connection->frames.size()) {
                if (auto p = decoder.decode(connection->frames[decoded].payload, 300, 300)) last = p;
                ++decoded;
            }
            return last && last->luma > 200;
        });
        ASSERT_TRUE(last) << "no frame decoded";
        EXPECT_EQ(last->width, c.width);
        EXPECT_EQ(last->height, c.height);
        EXPECT_TRUE(sawWindow) << "the window never showed; luma " << last->luma;
        // One window pixel is one video pixel, so a display scaled by 2 would show about 800 or
        // 200 here. The margin of 4 allows for edges softened by lossy coding.
        EXPECT_NEAR(last->brightRun, 400, 4);
        EXPECT_TRUE(connection->frames.front().isKeyframe);
    }
}

// The phone asks for fitDevice, but no display can be made, so the session falls back to the main
// display and says so in the status.
TEST(DummySession, WithoutADeviceDisplayTheMainDisplayIsShown) {
    LiveRig rig;
    if (!rig.start(false)) GTEST_SKIP() << "no Xorg dummy here";
    auto [connection, member] = rig.member(deviceCodecs);
    connection->lists = true;
    ASSERT_TRUE(rig.asks(connection, member, phone()));
    auto configured = connection->configured();
    ASSERT_EQ(configured.size(), 1u);
    // The main display's 16:9 picture is fitted to the phone's width: 1178 × 1080 / 1920 = 662.6,
    // which comes down to 662.
    EXPECT_EQ(configured[0].widthPixels, 1178);
    EXPECT_EQ(configured[0].heightPixels, 662);
    ASSERT_TRUE(configured[0].status);
    EXPECT_EQ(configured[0].status->mode, protocol::DisplayMode::macDisplay);
    ASSERT_EQ(connection->displayLists.size(), 1u);
    EXPECT_EQ(connection->displayLists[0].shownID, rig.inventory->mainDisplay());
}

TEST(DummySession, DisplayChangesReconfigureAndAShrinkWaitsTenSeconds) {
    LiveRig rig;
    if (!rig.start(false)) GTEST_SKIP() << "no Xorg dummy here";
    auto [connection, member] = rig.member(deviceCodecs);
    // Configured without any request from the device, so the video has the display's full width
    // and the later widths can be read straight off the modes.
    rig.run(rig.session->configureInTurn(false));
    ASSERT_EQ(connection->configured().back().widthPixels, 1920);

    // A new mode of another shape on DUMMY0 forces a reconfiguration.
    ASSERT_TRUE(xrandr(*rig.server, "--newmode t1280 108.00 1280 1328 1440 1688 1024 1025 1028 1066"));
    ASSERT_TRUE(xrandr(*rig.server, "--addmode DUMMY0 t1280"));
    ASSERT_TRUE(xrandr(*rig.server, "--output DUMMY0 --mode t1280"));
    rig.run(rig.session->displayDidChange());
    EXPECT_EQ(connection->configured().back().widthPixels, 1280);

    // A proportional shrink counts only once it has lasted 10 s.
    ASSERT_TRUE(xrandr(*rig.server, "--newmode t640 27.00 640 664 720 800 512 515 520 535"));
    ASSERT_TRUE(xrandr(*rig.server, "--addmode DUMMY0 t640"));
    ASSERT_TRUE(xrandr(*rig.server, "--output DUMMY0 --mode t640"));
    // This first look starts the wait; the video stays at 1280.
    rig.run(rig.session->watchDisplay());
    EXPECT_EQ(connection->configured().back().widthPixels, 1280);
    // One microsecond more than 10 s.
    rig.ahead += 10'000'001;
    rig.run(rig.session->watchDisplay());
    EXPECT_EQ(connection->configured().back().widthPixels, 640);
}

// The device picks the second of two displays, which is then switched off. The polls are made by
// hand, so the test decides how many of them miss the display.
TEST(DummySession, APickThatGoesAwaySurvivesOnePollThenFallsBack) {
    LiveRig rig;
    if (!rig.start(false)) GTEST_SKIP() << "no Xorg dummy here";
    ASSERT_TRUE(xrandr(*rig.server, "--newmode t800 40.00 800 840 968 1056 600 601 605 628"));
    ASSERT_TRUE(xrandr(*rig.server, "--addmode DUMMY1 t800"));
    ASSERT_TRUE(xrandr(*rig.server, "--output DUMMY1 --mode t800 --right-of DUMMY0"));
    auto [connection, member] = rig.member(deviceCodecs);
    connection->lists = true;
    // The ids are taken while both outputs are on, for comparison after the second is gone.
    auto displays = rig.inventory->displays();
    ASSERT_EQ(displays.size(), 2u);
    ASSERT_TRUE(rig.asks(connection, member, phone(protocol::DisplayMode::macDisplay)));
    rig.run(rig.session->handle(protocol::Message(protocol::ShowDisplay{displays[1].id}), member));
    ASSERT_TRUE(rig.until([&] { return connection->displayLists.back().shownID == displays[1].id; }));

    ASSERT_TRUE(xrandr(*rig.server, "--output DUMMY1 --off"));
    // Counted after the output went off but before any poll, so whatever is added comes from the
    // checks below.
    const auto configured = connection->configured().size();
    const auto lists = connection->displayLists.size();
    rig.run(rig.session->checkShownDisplay());
    EXPECT_EQ(connection->configured().size(), configured) << "one missed poll is tolerated";
    EXPECT_EQ(connection->displayLists.size(), lists);
    // The second miss in a row ends the pick: the device is configured anew and told that its
    // display went away, and the first display is shown.
    rig.run(rig.session->checkShownDisplay());
    EXPECT_GT(connection->configured().size(), configured);
    ASSERT_FALSE(connection->displayLists.empty());
    EXPECT_TRUE(connection->displayLists.back().shownWentAway);
    EXPECT_EQ(connection->displayLists.back().shownID, displays[0].id);
}

}  // namespace
}  // namespace velmor::hoststreaming::testing
