/*
 * Runs whole streaming sessions over fakes and checks what devices, capture, encoders and displays
 * get to see. A test joins scripted devices to a SessionRig, then either runs single session steps
 * to their end or starts the session's workers beside itself, and reads what the fakes recorded.
 * Sleeps move the clock at once unless a test holds them, so waits can be measured exactly and
 * long ones take no real time. Work that was only spawned needs settle() or stepping before its
 * effects show. Displays 1 and 2 belong to this computer, and 100 is the one made for the device.
 */
#include "apps/host/streaming/stream_session.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "kit/support/log.hpp"
#include "tests/apps/host/streaming/session_rig.hpp"

namespace velmor::hoststreaming::testing {
namespace {

using protocol::VideoCodecSet;
using Reason = protocol::Disconnect::Reason;

TEST(StreamSessionLifecycle, MakesTheDeviceDisplayAndTellsTheDevices) {
    SessionRig rig;
    auto [connection, member] = rig.member(deviceCodecs);
    connection->lists = true;
    rig.asks(member, fitDevice());
    ASSERT_EQ(rig.virtuals->shows.size(), 1u);
    auto configured = connection->configured();
    ASSERT_EQ(configured.size(), 1u);
    // The request is for 393 × 852 points at scale 3. The height is 852 × 3 = 2556; the width
    // would be 1179, which is odd, and comes out as 1178.
    EXPECT_EQ(configured[0].widthPixels, 1178);
    EXPECT_EQ(configured[0].heightPixels, 2556);
    // The scale told is the made display's own, not the 3 of the request.
    EXPECT_EQ(configured[0].scale, 2);
    ASSERT_TRUE(configured[0].status);
    EXPECT_EQ(configured[0].status->mode, protocol::DisplayMode::fitDevice);
    EXPECT_EQ(rig.source->latest()->display, 100u) << "the capture shows the made display";
    ASSERT_EQ(connection->displayLists.size(), 1u);
    EXPECT_TRUE(connection->displayLists[0].displays.front().isDeviceDesktop);
    EXPECT_EQ(connection->displayLists[0].shownID, 100u);
}

// The encoder for the device's display is made while the display is, and the capture takes that one; the
// same request again makes neither.
TEST(StreamSessionLifecycle, TheDeviceDisplaysEncoderIsMadeWhileTheDisplayIs) {
    SessionRig rig;
    std::vector<std::pair<int, int>> madeMeanwhile;
    // Called while the display is being made, so the copied sizes show which encoders existed by
    // then; reading the log after the request could not tell the order.
    rig.virtuals->whileShowing = [&] {
        std::lock_guard lock(rig.engine.log->mutex);
        madeMeanwhile = rig.engine.log->sizes;
    };
    auto [connection, member] = rig.member(deviceCodecs);
    rig.asks(member, fitDevice());
    EXPECT_EQ(madeMeanwhile, (std::vector<std::pair<int, int>>{{1178, 2556}}));
    EXPECT_EQ(rig.engine.sessions(), 1);
    EXPECT_EQ(rig.source->latest()->display, 100u);

    // The second identical request is still answered with a configuration, which is why two are
    // sent for one encoder.
    rig.asks(member, fitDevice());
    EXPECT_EQ(rig.engine.sessions(), 1);
    EXPECT_EQ(connection->configured().size(), 2u);
}

TEST(StreamSessionLifecycle, WithoutADeviceDisplayShowsTheMainDisplay) {
    SessionRig rig;
    rig.virtuals->makesNothing = true;
    auto [connection, member] = rig.member(deviceCodecs);
    rig.asks(member, fitDevice());
    auto configured = connection->configured();
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(configured[0].widthPixels, 1178);
    // The main display keeps its 1920 × 1080 shape within the device's width: 1178 × 1080 / 1920 =
    // 662.6, told as 662.
    EXPECT_EQ(configured[0].heightPixels, 662);
    ASSERT_TRUE(configured[0].status);
    // The device asked for a display of its own and has to learn that it got this computer's
    // instead.
    EXPECT_EQ(configured[0].status->mode, protocol::DisplayMode::macDisplay);
    EXPECT_EQ(rig.source->latest()->display, 1u);
    // The failure counts: the device's display is asked for once more, and then no longer.
    EXPECT_EQ(rig.virtuals->shows.size(), 1u);
    // Forced, because an unforced turn with unchanged settings would only send the configuration
    // again and try nothing.
    rig.run(rig.session->configureInTurn(true));
    EXPECT_EQ(rig.virtuals->shows.size(), 2u);
    rig.run(rig.session->configureInTurn(true));
    EXPECT_EQ(rig.virtuals->shows.size(), 2u);
}

TEST(StreamSessionLifecycle, InputFollowsTheShownDisplayAndItsPlace) {
    struct Case {
        const char* name;
        bool makesDisplay;
        DisplayID shown;
    };
    for (const auto& c : {Case{"the device's own display", true, 100}, Case{"the main display", false, 1}}) {
        SCOPED_TRACE(c.name);
        // Declared before the rig so that it outlives it: the session's callback refers to it.
        std::vector<std::pair<DisplayID, Rect>> follows;
        SessionRig rig([&](StreamSession::Platform& p) {
            p.inputFollows = [&](DisplayID display, const Rect& bounds) { follows.emplace_back(display, bounds); };
        });
        rig.virtuals->makesNothing = !c.makesDisplay;
        auto [connection, member] = rig.member(deviceCodecs);
        rig.asks(member, fitDevice());
        ASSERT_FALSE(follows.empty());
        EXPECT_EQ(follows.back().first, c.shown);
        const auto bounds = rig.inventory->bounds(c.shown);
        EXPECT_EQ(follows.back().second, bounds);
        // The device's pointer moves within that same place: a move past the picture's far corner stops at the
        // display's.
        rig.run(rig.session->handle(protocol::Message(protocol::PointerMove{100'000, 100'000}), member));
        ASSERT_FALSE(rig.poster->moves.empty());
        // The last position inside the display is one short of its size: on the main display, 1920
        // × 1080 at the origin, the pointer stops at (1919, 1079).
        EXPECT_EQ(rig.poster->moves.back(), (hostinput::Point{bounds.x + bounds.width - 1, bounds.y + bounds.height - 1}));
    }
}

TEST(StreamSessionLifecycle, TellsTheDisplaysBackingScaleAndMapsTheClientSpaceByIt) {
    struct Case {
        int backingScale;
        std::uint16_t widthPoints;
    };
    // 393 and 400 points once got 1 and 2 on a desktop at one pixel per point.
    const Case cases[] = {{1, 393}, {1, 400}, {1, 430}, {2, 393}, {2, 400}, {2, 430}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.widthPoints << " points, backing " << c.backingScale);
        SessionRig rig;
        // Set before the device asks, so the made display is measured with this scale from the
        // start.
        rig.inventory->scale = c.backingScale;
        auto [connection, member] = rig.member(deviceCodecs);
        rig.asks(member, fitDevice(c.widthPoints));
        const auto configured = connection->configured();
        ASSERT_EQ(configured.size(), 1u);
        EXPECT_EQ(configured[0].scale, c.backingScale);
        // A pointer at three quarters of the client space the device was told lands at three quarters of the
        // device's display.
        const float x = 0.75f * configured[0].widthPixels / configured[0].scale;
        // Client space is the told pixels divided by the told scale. A width of 1178 at scale 2
        // gives 589 units, and 441.75 of them has to land three quarters across the display.
        const float y = 0.75f * configured[0].heightPixels / configured[0].scale;
        rig.run(rig.session->handle(protocol::Message(protocol::PointerMove{x, y}), member));
        ASSERT_FALSE(rig.poster->moves.empty());
        const auto bounds = rig.inventory->bounds(100);
        // The display's size in points need not divide evenly, so the landing place may be off by
        // up to one point.
        EXPECT_NEAR(rig.poster->moves.back().x, bounds.x + 0.75 * bounds.width, 1.0);
        EXPECT_NEAR(rig.poster->moves.back().y, bounds.y + 0.75 * bounds.height, 1.0);
    }
}

TEST(StreamSessionLifecycle, BacksOffThenEndsEveryConnectionWithInternalError) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    auto [b, mb] = rig.member();
    // More failures than the session makes attempts, so none of them can succeed.
    rig.source->failStarts = 100;
    rig.run(rig.session->configureInTurn(false));
    ASSERT_EQ(rig.attempts.size(), 6u);
    std::vector<std::uint64_t> waits;
    for (std::size_t i = 1; i < rig.attempts.size(); ++i) waits.push_back(rig.attempts[i] - rig.attempts[i - 1]);
    // Six attempts have five waits between them, each twice the one before, 7.75 s in all. The
    // differences are exact because a sleep moves the clock by just its length.
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{250'000, 500'000, 1'000'000, 2'000'000, 4'000'000}));
    EXPECT_EQ(a->closed, std::vector<Reason>{Reason::internalError});
    EXPECT_EQ(b->closed, std::vector<Reason>{Reason::internalError});
    // The source counts a start only when it succeeds, so six failed attempts leave it at zero.
    EXPECT_EQ(rig.source->starts, 0) << "no capture runs";
    EXPECT_FALSE(rig.session->captureHasStarted());
    EXPECT_TRUE(a->configured().empty());
    EXPECT_TRUE(b->configured().empty());
}

TEST(StreamSessionLifecycle, RefusedCaptureClosesWithoutWaiting) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    // Only the first start fails: had the session tried again, that attempt would have run, so the
    // closed connection and the missing sleeps show it gave up at once.
    rig.source->failStarts = 1;
    rig.allowed = false;
    rig.run(rig.session->configureInTurn(false));
    EXPECT_EQ(a->closed, std::vector<Reason>{Reason::screenRecordingPermissionMissing});
    EXPECT_TRUE(rig.sleeps.empty());
    // At the session's end the device's display goes instead of being kept for the device.
    const auto removes = rig.virtuals->removes;
    rig.run(rig.session->letGoOfVirtualDisplay());
    EXPECT_EQ(rig.virtuals->removes, removes + 1);
    // Removing and releasing are different ends: a released display is kept for a device that may
    // return, a removed one is gone.
    EXPECT_FALSE(rig.virtuals->released);
}

TEST(StreamSessionLifecycle, ACaptureThatEndedWithTheDesktopIsNoRefusal) {
    struct Case {
        const char* name;
        bool desktopHasGone;
        Reason reason;
        bool saysRefused;
    };
    const Case cases[] = {
        {"refused on a running desktop", false, Reason::screenRecordingPermissionMissing, true},
        {"the desktop ended (a log-out)", true, Reason::hostShuttingDown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig(
            [&](StreamSession::Platform& p) { p.desktopHasGone = [&] { return c.desktopHasGone; }; });
        auto [a, ma] = rig.member();
        // One failed start in both cases; only the state of the desktop decides which reason the
        // device is given.
        rig.source->failStarts = 1;
        rig.allowed = false;  // an X server that cannot be reached allows nothing either
        std::vector<std::string> lines;
        support::captureLogLines(
            [&](support::LogLevel, std::string_view, std::string_view line) { lines.emplace_back(line); });
        rig.run(rig.session->configureInTurn(false));
        // The sink refers to this round's list of lines, so it is taken out before that list goes
        // away.
        support::captureLogLines(nullptr);
        EXPECT_EQ(a->closed, std::vector<Reason>{c.reason});
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "screen capture is not allowed; ending every device's connection"),
                  c.saysRefused ? 1 : 0);
        EXPECT_TRUE(rig.sleeps.empty()) << "no restart is waited for";
    }
}

// The device's display went: on a running desktop it is made again; when the desktop itself ended (a
// log-out took the compositor and its monitors), nothing is made again and the devices are told the host
// stops.
TEST(StreamSessionLifecycle, ADeviceDisplayThatWentWithTheDesktopIsNotMadeAgain) {
    struct Case {
        const char* name;
        bool desktopHasGone;
        std::size_t shows;
        std::vector<Reason> closed;
    };
    const Case cases[] = {
        {"the desktop runs", false, 2, {}},
        {"the desktop ended (a log-out)", true, 1, {Reason::hostShuttingDown}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // False at first, since the display has to be made on a running desktop before it can go;
        // the function reads the variable on each call and so sees the later change.
        bool gone = false;
        SessionRig rig([&](StreamSession::Platform& p) { p.desktopHasGone = [&] { return gone; }; });
        auto [connection, member] = rig.member(deviceCodecs);
        rig.asks(member, fitDevice());
        ASSERT_EQ(rig.virtuals->shows.size(), 1u);
        gone = c.desktopHasGone;
        // The display vanishes from both places that know it: the list of displays and the service
        // that made it.
        rig.inventory->remove(*rig.virtuals->current);
        rig.virtuals->current.reset();
        // A single look is enough to notice the loss and to choose between making the display
        // again and ending the connections.
        rig.run(rig.session->watchDisplay());
        EXPECT_EQ(rig.virtuals->shows.size(), c.shows);
        EXPECT_EQ(connection->closed, c.closed);
    }
}

// At most one turn configures at a time. Requests that arrive meanwhile are merged into a single
// follow-up, which is forced if any one of them was.
TEST(StreamSessionLifecycle, RequestsDuringATurnFoldIntoOneForcedIfAnyWas) {
    for (bool anyForced : {false, true}) {
        SessionRig rig;
        auto [a, ma] = rig.member();
        // While the turn waits on the connection, three more requests arrive.
        bool asked = false;
        a->onVideoReady = [&, forced = anyForced] {
            // The follow-up turn asks the connection again; without this guard it would issue
            // three more requests each time, and the turns would never end.
            if (std::exchange(asked, true)) return;
            EXPECT_EQ(rig.configurations(), 0) << "the first turn is still under way";
            rig.spawn(rig.session->configureInTurn(false));
            rig.spawn(rig.session->configureInTurn(forced));
            rig.spawn(rig.session->configureInTurn(false));
        };
        rig.run(rig.session->configureInTurn(false));
        // The first turn has its own result, but the requests spawned during it may still have
        // work queued.
        rig.settle();
        // An unforced follow-up with unchanged settings only re-sends the configuration; a forced one rebuilds.
        EXPECT_EQ(rig.configurations(), anyForced ? 2 : 1);
        EXPECT_EQ(rig.source->starts, anyForced ? 2 : 1);
        // One configuration from the first turn and one from the follow-up, not four, whether or
        // not the follow-up rebuilt the capture.
        EXPECT_EQ(a->configured().size(), 2u);
        // No turn is left under way: the next request is served at once rather than folded.
        rig.run(rig.session->configureInTurn(false));
        EXPECT_EQ(a->configured().size(), 3u);
    }
}

// The session serves all its members with one picture, so it settles on a codec each can decode,
// the lowest frame rate asked for, and a drawn cursor unless every member draws its own.
TEST(StreamSessionLifecycle, AgreesOnCodecCursorAndFrameRateAcrossMembers) {
    struct Case {
        std::vector<VideoCodecSet> members;
        std::vector<std::uint16_t> fps;
        protocol::VideoCodec codec;
        std::optional<protocol::VideoCodec> fallback;
        bool showsCursor;
        int framesPerSecond;
    };
    const auto both = VideoCodecSet::hevc | VideoCodecSet::h264;
    const auto draws = VideoCodecSet::clientDrawsPointer;
    // In the second case one member knows only H.264, so HEVC is out and nothing is left to fall
    // back on; its 30 frames a second also bind the other. In the fourth, one member that does not
    // draw the pointer is enough to have it drawn into the picture.
    const Case cases[] = {
        {{both, both}, {60, 60}, protocol::VideoCodec::hevc, protocol::VideoCodec::h264, true, 60},
        {{both, VideoCodecSet::h264}, {60, 30}, protocol::VideoCodec::h264, std::nullopt, true, 30},
        {{both | draws, both | draws}, {60, 120}, protocol::VideoCodec::hevc, protocol::VideoCodec::h264, false, 60},
        {{both | draws, both}, {24, 60}, protocol::VideoCodec::hevc, protocol::VideoCodec::h264, true, 24},
    };
    // The codecs of the encoders made, when this computer has an encoder for every codec or none for the first
    // choice.
    auto encoders = [](const Case& c, bool refusesFirstChoice) {
        // A rig of its own for each question, so encoders made by another configuration are not in
        // the log.
        SessionRig rig;
        // Refused before the configuration, so the session meets the refusal on its first try.
        if (refusesFirstChoice) rig.engine.log->refused.insert(c.codec);
        for (std::size_t i = 0; i < c.members.size(); ++i) rig.member(c.members[i], c.fps[i]);
        rig.run(rig.session->configureInTurn(false));
        std::lock_guard lock(rig.engine.log->mutex);
        return rig.engine.log->codecs;
    };
    for (const auto& c : cases) {
        SessionRig rig;
        std::vector<std::shared_ptr<ScriptedConnection>> connections;
        for (std::size_t i = 0; i < c.members.size(); ++i) connections.push_back(rig.member(c.members[i], c.fps[i]).first);
        rig.run(rig.session->configureInTurn(false));
        ASSERT_NE(rig.source->latest(), nullptr);
        EXPECT_EQ(rig.source->latest()->configuration.showsCursor, c.showsCursor);
        EXPECT_EQ(rig.source->latest()->configuration.framesPerSecond, c.framesPerSecond);
        for (const auto& connection : connections) {
            ASSERT_FALSE(connection->pictures.empty());
            // The third entry of the recorded picture is the frame rate, so each connection is
            // told the agreed one, not its own.
            EXPECT_EQ(connection->pictures.back()[2], c.framesPerSecond);
        }
        EXPECT_EQ(encoders(c, false), std::vector<protocol::VideoCodec>{c.codec});
        // With the first choice refused only the fallback's encoder is made; where there is no
        // fallback, none is.
        EXPECT_EQ(encoders(c, true),
                  c.fallback ? std::vector<protocol::VideoCodec>{*c.fallback} : std::vector<protocol::VideoCodec>{});
    }
}

TEST(StreamSessionLifecycle, ThreeShowRequestsWithinTheDebounceGiveOneConfiguration) {
    SessionRig rig;
    rig.inventory->add(display(3, -1280, 0, 1280, 1024, false, std::vector<std::uint8_t>(16, 3), "Left"));
    auto [a, ma] = rig.member(deviceCodecs);
    a->lists = true;
    rig.asks(ma, macDisplay());
    ASSERT_EQ(rig.configurations(), 1);
    ASSERT_EQ(a->displayLists.size(), 1u);
    // The coroutine takes what it needs as parameters, which live in its own frame; captures would
    // live only as long as the lambda object.
    rig.run([](SessionRig& r, std::shared_ptr<SessionMember> m) -> asio::awaitable<void> {
        // Each request comes 100 ms after the last, and the final one names display 2 again, so
        // the display in between must leave no trace.
        for (DisplayID id : {2u, 3u, 2u}) {
            co_await r.session->showDisplay(id, m);
            r.clock.advance(100'000);
        }
    }(rig, ma));
    rig.settle();
    // One configuration for the first request and one for all three picks together.
    EXPECT_EQ(rig.configurations(), 2);
    EXPECT_EQ(rig.source->latest()->display, 2u);
    ASSERT_FALSE(rig.poster->moves.empty()) << "the pointer moves onto the newly shown display";
    // The middle of display 2, which starts at x = 1920 and measures 1280 × 800: (1920 + 640,
    // 400).
    EXPECT_NEAR(rig.poster->moves.back().x, 1920 + 640, 0.5);
    EXPECT_NEAR(rig.poster->moves.back().y, 400, 0.5);
}

TEST(StreamSessionLifecycle, AProportionalShrinkWaitsTenSecondsAGrowDoesNot) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    rig.run(rig.session->configureInTurn(false));
    ASSERT_EQ(rig.configurations(), 1);
    // Half the size in both directions, so the picture keeps its shape and can go on being scaled
    // for a while.
    rig.inventory->resize(1, 960, 540);
    rig.run(rig.session->watchDisplay());
    EXPECT_EQ(rig.configurations(), 1);
    // With the next step this makes 9.9 s and then 10.1 s, one look on each side of the ten
    // seconds.
    rig.clock.advance(9'900'000);
    rig.run(rig.session->watchDisplay());
    EXPECT_EQ(rig.configurations(), 1);
    rig.clock.advance(200'000);
    rig.run(rig.session->watchDisplay());
    EXPECT_EQ(rig.configurations(), 2);
    EXPECT_EQ(a->configured().back().widthPixels, 960);
    rig.inventory->resize(1, 1920, 1080);
    // No time passes between the growth and this look, so a larger display is taken up at once.
    rig.run(rig.session->watchDisplay());
    EXPECT_EQ(rig.configurations(), 3);
}

TEST(StreamSessionLifecycle, APickThatGoesAwaySurvivesOnePollThenFallsBack) {
    SessionRig rig;
    auto [a, ma] = rig.member(deviceCodecs);
    a->lists = true;
    rig.asks(ma, macDisplay());
    rig.run(rig.session->handle(protocol::Message(protocol::ShowDisplay{2}), ma));
    rig.settle();
    ASSERT_EQ(rig.source->latest()->display, 2u);
    // The count after the pick is the base for the checks below, which ask only what the display's
    // absence causes.
    const auto picked = rig.configurations();
    rig.inventory->remove(2);
    rig.run(rig.session->displayDidChange());
    EXPECT_EQ(rig.configurations(), picked) << "one miss is tolerated";
    // The second miss in a row counts: the capture goes back to the main display with a single new
    // configuration.
    rig.run(rig.session->displayDidChange());
    EXPECT_EQ(rig.configurations(), picked + 1);
    EXPECT_EQ(rig.source->latest()->display, 1u);
    ASSERT_FALSE(a->displayLists.empty());
    // The device is told why the shown display changed, as it did not ask for this one.
    EXPECT_TRUE(a->displayLists.back().shownWentAway);
}

// Mends found by modelling the rules.

TEST(StreamSessionMends, PasswordTextOfAnotherDeviceIsRefusedAndTheGuardEndsWithItsTyper) {
    SessionRig rig;
    auto [ca, a] = rig.member();
    auto [cb, b] = rig.member();
    rig.sendsPasswords(ca, a);
    rig.sendsPasswords(cb, b);
    auto text = [](std::string t, bool password) { return protocol::Message(protocol::TextInput{std::move(t), password}); };
    auto key = [](bool down) {
        protocol::KeyEvent k;
        k.isDown = down;
        return protocol::Message(k);
    };
    // Password text without a line end, so the password is still being typed and the guard is up.
    EXPECT_TRUE(rig.session->admitsInput(text("hunter", true), *a));
    EXPECT_FALSE(rig.session->admitsInput(text("\n", true), *b)) << "B cannot submit A's half-typed password";
    EXPECT_FALSE(rig.session->admitsInput(key(true), *b));
    // Releasing a key types nothing, and refusing it could leave a key held down that B had
    // pressed before the guard.
    EXPECT_TRUE(rig.session->admitsInput(key(false), *b));
    rig.session->memberLeft(a);
    EXPECT_TRUE(rig.session->admitsInput(key(true), *b)) << "the guard ends when its typer leaves";
    // With the guard gone B may start a password of its own.
    EXPECT_TRUE(rig.session->admitsInput(text("pw", true), *b));
}

TEST(StreamSessionMends, ThePasswordGuardStaysWithItsDeviceAcrossAReconnect) {
    auto text = [](std::string t, bool password) { return protocol::Message(protocol::TextInput{std::move(t), password}); };
    auto keyDown = [] {
        protocol::KeyEvent k;
        k.isDown = true;
        return protocol::Message(k);
    };
    for (const bool reconnects : {true, false}) {
        SCOPED_TRACE(reconnects ? "the typer's device reconnects" : "the typer's device leaves for good");
        SessionRig rig;
        // Keeps the wait for a reconnecting device from passing at once, which would turn every
        // leave into one for good.
        rig.holdsLongSleeps = true;
        auto a = join(rig, sharing, deviceNumber(1));
        auto b = join(rig, sharing, deviceNumber(2));
        auto typer = rig.session->member(a.connection.get());
        auto other = rig.session->member(b.connection.get());
        rig.sendsPasswords(a.connection, typer);
        rig.sendsPasswords(b.connection, other);
        EXPECT_TRUE(rig.session->admitsInput(text("hunt", true), *typer));

        // The only difference between the two rounds: a connection that is being replaced is
        // expected back, another is not.
        a.connection->replaced = reconnects;
        rig.run(rig.session->leave(a.connection));
        // Far less than the two seconds after which the guard ends by itself, so the answer below
        // depends on whether the device is expected back and not on the time.
        rig.clock.advance(100'000);
        EXPECT_EQ(rig.session->admitsInput(text("\n", true), *other), !reconnects)
            << "another device submits the half-typed password only once the typer is gone for good";
        if (!reconnects) continue;

        // The same device number on a new connection; the guard has to recognise the device, not
        // the connection.
        auto again = join(rig, sharing, deviceNumber(1));
        auto back = rig.session->member(again.connection.get());
        rig.sendsPasswords(again.connection, back);
        EXPECT_TRUE(rig.session->admitsInput(keyDown(), *back)) << "the reconnected device is the same typer";
        EXPECT_TRUE(rig.session->admitsInput(text("er2", true), *back));
        // The guard still keeps the other device out after the typer has come back.
        EXPECT_FALSE(rig.session->admitsInput(keyDown(), *other));
    }
}

TEST(StreamSessionMends, TheCaptureWatchOutlivesAMomentWithoutALiveMember) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    rig.run(rig.session->configureInTurn(false));
    // Started once and kept to the end, so the last restart shows that this same watch survived
    // the moment without a live member.
    rig.spawn(rig.session->watchCapture());
    rig.settle();
    a->discarded = true;  // its connection is being replaced
    rig.source->latest()->interrupt();
    rig.settle();
    EXPECT_EQ(rig.source->starts, 1) << "no restart while no member is live";
    EXPECT_TRUE(a->closed.empty());
    auto [b, mb] = rig.member();  // the replacing connection joins before the old one has left
    // Safe to leave only now: with no other member in the list, this would end the session.
    rig.session->memberLeft(ma);
    // Unforced, and the settings have not changed, yet it rebuilds: a capture that is down is not
    // taken for one that merely needs its configuration sent again.
    rig.run(rig.session->configureInTurn(false));
    EXPECT_EQ(rig.source->starts, 2) << "the capture that was down is rebuilt";
    rig.source->latest()->interrupt();
    rig.settle();
    EXPECT_EQ(rig.source->starts, 3) << "the watch still restarts a capture that stops";
}

// The inventory asks the X server, so the session reads it on the blocking pool, never on its strand: each
// way in that reads displays, through the device's display and this computer's own.
TEST(StreamSessionMends, ReadsTheDisplaysOffItsStrand) {
    // Clearing the function leaves blocking work to the session's own pool, so this test runs with
    // real threads.
    SessionRig rig{[](StreamSession::Platform& p) { p.runBlocking = {}; }};
    // Reads the list itself under its mutex, since the pool's threads may use the inventory at the
    // same moment.
    rig.source->listing = [inventory = rig.inventory] {
        std::lock_guard lock(inventory->mutex);
        std::vector<DisplayID> ids;
        for (const auto& d : inventory->list) ids.push_back(d.id);
        return ids;
    };
    std::atomic<int> reads{0};
    std::atomic<int> readsOnTheLoop{0};
    // The rig's context is run by the test's own thread, so that thread's id tells whether a read
    // happened on the loop. The counters are atomic because reads come from several threads.
    rig.inventory->onRead = [&, loop = std::this_thread::get_id()] {
        reads += 1;
        if (std::this_thread::get_id() == loop) readsOnTheLoop += 1;
    };
    auto [a, ma] = rig.member(deviceCodecs);
    a->lists = true;
    // Each configuration ends by telling the device the displays.
    rig.asks(ma, fitDevice());
    // The request's settle() returns as soon as nothing is ready on the context, possibly before
    // the pool has answered, so the test waits for the last message of the configuration.
    ASSERT_TRUE(rig.until([&] { return a->displayLists.size() == 1; }));
    rig.run(rig.session->watchDisplay());
    rig.run(rig.session->displayDidChange());
    rig.asks(ma, macDisplay());
    ASSERT_TRUE(rig.until([&] { return a->displayLists.size() == 2; }));
    rig.run(rig.session->checkShownDisplay());
    rig.run(rig.session->waitForDisplayToWake());
    // The hook refers to the counters, which are destroyed before the rig; a read during the rig's
    // end must not reach them.
    rig.inventory->onRead = nullptr;
    EXPECT_EQ(rig.configurations(), 2);
    EXPECT_EQ(rig.source->latest()->display, 1u) << "this computer's main display after the device's";
    // Without any read the next check would hold for nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(readsOnTheLoop.load(), 0);
}

TEST(StreamSessionMends, ALongRunForgetsTheStartUpFailuresDespiteReconfigurations) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    // Four failures use up the waits of 250 ms to 2 s; one more counted failure would wait 4 s.
    rig.source->failStarts = 4;
    rig.run(rig.session->configureInTurn(false));
    ASSERT_EQ(a->configured().size(), 1u) << "the fifth start runs";
    rig.spawn(rig.session->watchCapture());
    rig.clock.advance(3'600'000'000);
    rig.run(rig.session->configureInTurn(true));  // the display woke, say: a forced reconfiguration
    // Only a second after the reconfiguration: a run measured from there would look short, while
    // the capture has been working for over an hour.
    rig.clock.advance(1'000'000);
    auto before = rig.attempts.size();
    const auto stoppedAt = rig.clock.now();
    rig.source->latest()->interrupt();
    rig.settle();
    ASSERT_EQ(rig.attempts.size(), before + 1);
    // Had the old failures still counted, the wait would be 4,000,000 microseconds.
    EXPECT_EQ(rig.attempts.back() - stoppedAt, 250'000u) << "the attempts start over: the first wait again";
    EXPECT_TRUE(a->closed.empty());
}

TEST(StreamSessionMends, APickTheCaptureCouldNotYetSeeIsTriedAgain) {
    SessionRig rig;
    auto [a, ma] = rig.member(deviceCodecs);
    a->lists = true;
    // The rig's listing follows the inventory, where display 2 is present; without it the fixed
    // list below decides what can be captured.
    rig.source->listing = nullptr;
    rig.source->listed = {1};  // display 2 is online but not yet capturable
    rig.asks(ma, macDisplay());
    rig.run(rig.session->handle(protocol::Message(protocol::ShowDisplay{2}), ma));
    rig.settle();
    const auto picked = rig.configurations();
    EXPECT_EQ(picked, 2) << "the pick was tried";
    // The attempt ends on the main display, since the source does not list the one picked.
    EXPECT_EQ(rig.source->latest()->display, 1u);
    rig.source->listed = {1, 2};
    // Nothing is asked again by the device: this look alone finds that the wanted display can now
    // be captured.
    rig.run(rig.session->watchDisplay());
    EXPECT_EQ(rig.configurations(), picked + 1);
    EXPECT_EQ(rig.source->latest()->display, 2u) << "the pick is still wanted";
}

TEST(StreamSessionDisplay, SendsNothingBeforeATargetAndFollowsTheClipboardSetting) {
    SessionRig rig;
    auto [a, ma] = rig.member(VideoCodecSet::h264 | VideoCodecSet::clipboardState | VideoCodecSet::displayOptions);
    // Nothing has been configured, so there is no picture size to tell and no message goes out.
    rig.run(rig.session->sendConfigured({ma}));
    EXPECT_TRUE(a->sent.empty());
    rig.run(rig.session->configureInTurn(false));
    auto configured = a->configured();
    ASSERT_EQ(configured.size(), 1u);
    ASSERT_TRUE(configured[0].status);
    EXPECT_EQ(configured[0].status->isClipboardShared, true) << "an unset setting shares the clipboard";
}

// Membership and the session's life.

TEST(StreamSessionMembers, JoinAnswersFalseWhenTheSessionBeganToEndWhileItWaited) {
    SessionRig rig;
    auto [a, ma] = rig.member(sharing);
    auto connection = std::make_shared<ScriptedConnection>(sharing);
    // The only member leaves while the joining device's capabilities are read: the session ends.
    connection->onCapabilities = [&, m = std::weak_ptr<SessionMember>(ma)] {
        // Runs inside the join, between its start and its answer, which is the moment under test.
        if (auto member = m.lock()) rig.session->memberLeft(member);
    };
    auto injector = std::make_shared<hostinput::InputInjector>(hostinput::DisplayMapping{}, rig.poster);
    // The session was still alive when the join began, so only a check after the wait can refuse
    // the device.
    EXPECT_FALSE(rig.run(rig.session->join(connection, injector, deviceNumber(9))));
    EXPECT_EQ(rig.session->member(connection.get()), nullptr);
    EXPECT_EQ(rig.session->unreleased()->value(), 0) << "the refused device is not counted";
}

TEST(StreamSessionMembers, ADeviceThatDoesNotShareBecomesOwnerAtOnceAndIsWelcomedAfterASecond) {
    SessionRig rig;
    rig.holdsLongSleeps = true;
    auto owner = join(rig, sharing, deviceNumber(5));
    // A second member keeps the session alive once the owner has left.
    rig.member(sharing);
    rig.run(rig.session->configureInTurn(false));
    owner.connection->replaced = true;
    rig.run(rig.session->leave(owner.connection));  // the owner's place is held while its device reconnects
    // Its codec set lacks severalDevices, which is what lets it take the session over although the
    // place is held for device 5.
    auto j = join(rig, VideoCodecSet::h264, deviceNumber(3));
    ASSERT_TRUE(j.joined);
    rig.settle();
    EXPECT_TRUE(j.connection->configured().empty()) << "not welcomed at once";
    // The wait for its first request is held on the clock, and this second ends it.
    rig.advance(1'000'000);
    EXPECT_EQ(j.connection->configured().size(), 1u) << "welcomed a second later, as it never asked";
    // It is the owner, and no place is held any longer: its request is applied.
    const auto before = rig.configurations();
    rig.asks(rig.session->member(j.connection.get()), fitDevice());
    // Ends any wait of up to a second that the request's work may be held on.
    rig.advance(1'000'000);
    EXPECT_EQ(rig.configurations(), before + 1);
    // The new owner asked for a display of its own, and one is made for it.
    EXPECT_EQ(rig.virtuals->shows.size(), 1u);
}

TEST(StreamSessionMembers, AnotherMembersRequestIsAnsweredNotApplied) {
    SessionRig rig;
    auto [a, ma] = rig.member(sharing);
    auto j = join(rig, sharing, deviceNumber(2));
    rig.run(rig.session->configureInTurn(false));
    auto before = rig.configurations();
    auto second = rig.session->member(j.connection.get());
    rig.asks(second, fitDevice());
    EXPECT_EQ(rig.configurations(), before);
    ASSERT_FALSE(j.connection->configured().empty());
    // The full width of the main display, not the 1178 pixels its own request would give: the
    // answer describes what is shown.
    EXPECT_EQ(j.connection->configured().back().widthPixels, 1920);
    // The session's own request stays the owner's: a new configuration still shows this computer's display.
    rig.run(rig.session->configureInTurn(true));
    EXPECT_EQ(rig.configurations(), before + 1);
    EXPECT_EQ(j.connection->configured().back().widthPixels, 1920);
    EXPECT_TRUE(rig.virtuals->shows.empty());
    // The request is kept: once the owner leaves, it is applied.
    rig.run(rig.session->leave(a));
    rig.settle();
    // Its own message was handled long ago, so this configuration comes from the kept request
    // alone, now that its sender owns the session.
    EXPECT_EQ(rig.configurations(), before + 2);
    EXPECT_EQ(rig.virtuals->shows.size(), 1u);
}

TEST(StreamSessionMembers, TheOwnersPlaceIsHeldWhileItsDeviceReconnectsEvenWhenTheNextOwnerLeavesToo) {
    for (bool comesBack : {true, false}) {
        SessionRig rig;
        rig.holdsLongSleeps = true;
        auto a = join(rig, sharing, deviceNumber(1));
        auto b = join(rig, sharing, deviceNumber(2));
        auto c = join(rig, sharing, deviceNumber(3));
        auto ownerRequest = macDisplay();
        rig.asks(rig.session->member(a.connection.get()), ownerRequest);
        // No member's video is ready, so the shared rate is the owner's, or none while the owner's place is held.
        b.connection->bitrate = 2'000'000;
        // Each device has its own rate, so the shared rate names the owner: 1,000,000 is A come
        // back, 2,000,000 B, 3,000,000 C and 0 nobody.
        c.connection->bitrate = 3'000'000;
        auto sharedRate = [&] { return rig.run(rig.session->video().sharedBitrate()); };
        a.connection->replaced = true;
        // B is expected back as well, yet it never owned the session, so its leaving must not
        // replace A's claim to the place.
        b.connection->replaced = true;
        rig.run(rig.session->leave(a.connection));
        EXPECT_EQ(sharedRate(), 0) << "the place is held";
        rig.run(rig.session->leave(b.connection));  // now first in the list, but the place is A's
        EXPECT_EQ(sharedRate(), 0) << "the place is still held";
        if (comesBack) {
            auto again = join(rig, sharing, deviceNumber(1));
            again.connection->bitrate = 1'000'000;
            EXPECT_EQ(sharedRate(), 1'000'000) << "the returning device owns the session again";
            // The new connection has asked for nothing; it takes over the request its device made
            // on the old one.
            EXPECT_EQ(rig.session->member(again.connection.get())->request, ownerRequest);
        } else {
            // Three seconds without the device end the hold, and C, the only member left, becomes
            // the owner.
            rig.advance(3'000'000);
            EXPECT_EQ(sharedRate(), 3'000'000) << "after 3 s ownership passes";
        }
    }
}

TEST(StreamSessionMembers, EveryMembersInputIsPostedSubjectToThePasswordGuard) {
    SessionRig rig;
    auto [a, ma] = rig.member(sharing);
    auto [b, mb] = rig.member(sharing);
    // Before any configuration, input maps onto the main display, point for pixel.
    rig.run(rig.session->handle(protocol::Message(protocol::PointerMove{100, 200}), mb));
    ASSERT_EQ(rig.poster->moves.size(), 1u);
    EXPECT_EQ(rig.poster->moves.back(), (hostinput::Point{100, 200}));
    rig.sendsPasswords(a, ma);
    rig.run(rig.session->handle(protocol::Message(protocol::TextInput{"secret", true}), ma));
    rig.run(rig.session->handle(protocol::Message(protocol::PointerMove{300, 300}), mb));
    EXPECT_EQ(rig.poster->moves.size(), 1u) << "refused while A types a password";
    // A has not left and has not finished the password; two seconds without more of it end the
    // guard.
    rig.clock.advance(2'000'000);
    rig.run(rig.session->handle(protocol::Message(protocol::PointerMove{300, 300}), mb));
    EXPECT_EQ(rig.poster->moves.size(), 2u);
}

TEST(StreamSessionRun, ARefusedStartClosesEveryDeviceAtOnce) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    auto [b, mb] = rig.member();
    rig.allowed = false;
    // The run has to end by itself here, as no device leaves; otherwise this call would not come
    // back.
    rig.run(rig.session->run());
    EXPECT_EQ(a->closed, std::vector<Reason>{Reason::screenRecordingPermissionMissing});
    EXPECT_EQ(b->closed, std::vector<Reason>{Reason::screenRecordingPermissionMissing});
    EXPECT_EQ(rig.session->unreleased()->value(), 0);
    EXPECT_FALSE(rig.run(rig.session->join(std::make_shared<ScriptedConnection>(), nullptr, std::nullopt)))
        << "the session has ended";
}

TEST(StreamSessionRun, EndsWhenTheLastMemberLeavesAndLetsGoOfTheDisplay) {
    SessionRig rig;
    auto [a, ma] = rig.member(deviceCodecs);
    // Queued before the run starts, so the run itself has to read and apply it.
    a->inbox.push(protocol::Message(fitDevice()));
    auto running = asio::co_spawn(rig.session->strand(), rig.session->run(), asio::use_future);
    // The workers sleep on the hand-moved clock, so the context is stepped one handler at a time.
    auto step = [&] {
        // A context that ran out of work stays stopped until it is restarted, and would then run
        // no handler. When nothing is ready, the short wait gives other threads time to post some.
        rig.context.restart();
        if (rig.context.poll_one() == 0) running.wait_for(std::chrono::milliseconds(1));
    };
    // The limit turns a session that never configures into a failed check instead of an endless
    // loop.
    for (int i = 0; i < 100'000 && rig.configurations() == 0; ++i) step();
    EXPECT_EQ(rig.configurations(), 1) << "the owner's request is applied";
    EXPECT_TRUE(rig.virtuals->current);
    std::optional<bool> pipelineHadStopped;
    // Noted at the moment of release, because by the end of the run the pipeline has stopped in
    // any case.
    rig.virtuals->onRelease = [&] { pipelineHadStopped = rig.pipeline->frames().isFinished(); };
    a->inbox.finish();  // the device leaves
    for (int i = 0; i < 1'000'000 && running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        step();
    }
    // Checked before get(), which would block for good on an unfinished run: nothing steps the
    // context any more.
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    // An exception that ended the run is thrown again here and fails the test.
    running.get();
    EXPECT_FALSE(rig.run(rig.session->join(std::make_shared<ScriptedConnection>(), nullptr, std::nullopt)))
        << "the session has ended";
    EXPECT_TRUE(rig.pipeline->frames().isFinished());
    ASSERT_TRUE(rig.virtuals->released) << "kept for a returning device";
    EXPECT_EQ(pipelineHadStopped, false) << "the display is let go of while the pipeline stops";
    EXPECT_EQ(rig.session->unreleased()->value(), 0);
}

// The owner's device left while its connection is being replaced, so its place is held for 3 s; the other
// device leaves too and the session's run ends meanwhile, which ends that wait: nothing of the session waits on.
TEST(StreamSessionRun, ItsOwnWaitsEndWithTheRun) {
    SessionRig rig;
    // The 3 s wait stays under way until the session ends it, since this test never moves the
    // clock far enough by itself to release it.
    rig.holdsLongSleeps = true;
    auto a = join(rig, sharing, deviceNumber(1));
    auto b = join(rig, sharing, deviceNumber(2));
    auto running = asio::co_spawn(rig.session->strand(), rig.session->run(), asio::use_future);
    // The workers sleep on the hand-moved clock, so the context is stepped one handler at a time.
    auto step = [&] {
        rig.context.restart();
        if (rig.context.poll_one() == 0) running.wait_for(std::chrono::milliseconds(1));
    };
    // Enough handlers for the workers to start. Settling would not return, because sleeps that
    // move the clock at once keep giving the context new work.
    for (int i = 0; i < 1'000; ++i) step();
    a.connection->replaced = true;
    auto left = asio::co_spawn(rig.session->strand(), rig.session->leave(a.connection), asio::use_future);
    for (int i = 0; i < 1'000'000 && left.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        step();
    }
    ASSERT_EQ(left.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    left.get();
    // Shows that the wait did begin; without it the final check would pass with nothing to end.
    ASSERT_NE(std::find(rig.sleeps.begin(), rig.sleeps.end(), std::chrono::seconds(3)), rig.sleeps.end())
        << "the owner's place is held for 3 s";
    b.connection->inbox.finish();  // the other device leaves
    for (int i = 0; i < 1'000'000 && running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        step();
    }
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    // A cancelled wait finishes through a handler of its own, which needs these steps after the
    // run has ended.
    for (int i = 0; i < 1'000; ++i) step();
    running.get();
    // Stopping a wait still under way counts it.
    std::size_t stillWaiting = 0;
    for (auto& h : rig.held) {
        // Cancelling a timer returns how many waits it stopped: 0 for one that has already ended,
        // 1 for one the session left behind.
        if (h.timer) stillWaiting += h.timer->cancel();
    }
    EXPECT_EQ(stillWaiting, 0u);
}

}  // namespace
}  // namespace velmor::hoststreaming::testing
