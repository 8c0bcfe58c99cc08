/*
 * Runs the session's sound feed against an in-memory sound service and a clock moved by hand.
 * Tests push packets and playing states into two streams; the feed hands packets to the devices
 * that asked for sound, and quiets or restores the desktop through the same service, whose
 * counters and flags the tests then read. A device's sound wishes are set after it joins, so tests
 * mostly run settingsChanged() before they count the two seconds that precede a quiet. Pauses of
 * 250 ms or longer stay held until advance() moves the clock past their end.
 */
#include <gtest/gtest.h>

#include "tests/apps/host/streaming/session_rig.hpp"

namespace velmor::hoststreaming::testing {
namespace {

using Outcome = video::sound::MacQuieter::Outcome;
using video::sound::SoundSignal;
using Status = std::pair<bool, bool>;  // (quiet, playing) as told to a device

// This computer's sound in memory: packets and playing states the test pushes, a quiet that answers the
// scripted outcome, and a record of what the session did.
class FakeSound : public SessionSoundServices {
  public:
    support::EventStream<video::EncodedSound> packets() override { return stream; }
    void setSending(bool isSending) override { sending.push_back(isSending); }
    std::optional<SoundSignal> signal() override { return currentSignal; }
    asio::awaitable<Outcome> quiet(Owner) override {
        // The desktop counts as quiet whatever outcome is scripted, so a later restore is counted
        // even when the outcome says the muting was unavailable.
        ++quiets;
        isQuiet = true;
        co_return outcome;
    }
    void restore(Owner) override {
        // Only the step from quiet to not quiet is counted: two restores after one quiet give one.
        if (std::exchange(isQuiet, false)) ++restores;
    }
    void setStatus(std::optional<video::sound::HostSoundStatus> s) override { status = s; }
    asio::awaitable<void> followPlaying(std::function<asio::awaitable<bool>(bool)> onValue) override {
        // The copy shares its items with the member, so values a test pushes into playing after
        // this point still arrive here.
        auto updates = playing;
        // The loop ends when the stream finishes or when the session's callback answers false.
        while (auto value = co_await updates.next()) {
            auto step = onValue(*value);
            if (!co_await std::move(step)) co_return;
        }
    }

    support::EventStream<video::EncodedSound> stream;
    support::EventStream<bool> playing;
    std::vector<bool> sending;
    std::optional<SoundSignal> currentSignal;
    Outcome outcome = Outcome::quieted;
    int quiets = 0;
    int restores = 0;
    bool isQuiet = false;
    std::optional<video::sound::HostSoundStatus> status;
};

struct SoundRig {
    std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();
    // The function runs inside the rig's constructor, before the session is made, so sound has to
    // be declared, and thus built, ahead of the rig.
    SessionRig rig{[this](StreamSession::Platform& p) { p.sound = sound; }};

    // With forwards false nothing forwards the sound until the test starts the session's own run,
    // so two forwarders never read the same stream.
    explicit SoundRig(bool forwards = true) {
        // The sound watch's 250 ms pauses wait for the test to move the clock.
        rig.holdsSleepsFrom = std::chrono::milliseconds(250);
        if (forwards) rig.spawn(rig.session->sound().forward());
    }
    ~SoundRig() {
        // The streams finish first so that the loops reading them can end; then the devices leave,
        // and 250 ms more release a held pause of the watch before the rig itself is torn down.
        sound->stream.finish();
        sound->playing.finish();
        rig.leaveAll();
        rig.advance(250'000);
    }
    std::shared_ptr<ScriptedConnection> listener(bool keepsPlaying = false) {
        auto [connection, member] = rig.member();
        // Set after the join, which therefore did not see these wishes.
        connection->asksForSound = true;
        connection->keepsPlaying = keepsPlaying;
        return connection;
    }
    void settingsChanged() { rig.run(rig.session->sound().settingsChanged()); }
    void packet(bool isSilent = false) {
        sound->stream.push(video::EncodedSound{{1, 2, 3}, rig.clock.now(), false, isSilent});
        // Settling here means the packet has been forwarded, and any quiet it causes has begun,
        // before the test's next check.
        rig.settle();
    }
};

TEST(SessionSoundFeed, TheDesktopIsQuietedTwoSecondsAfterTheWishWithTheFirstSoundSent) {
    struct Case {
        Outcome outcome;
        bool toldQuiet;
    };
    for (auto c : {Case{Outcome::quieted, true}, Case{Outcome::alreadyQuiet, true}, Case{Outcome::unavailable, false}}) {
        SCOPED_TRACE(std::string(video::sound::name(c.outcome)));
        SoundRig r;
        r.sound->outcome = c.outcome;
        auto a = r.listener();
        // It has to receive nothing, neither before nor after the quiet.
        auto [silent, m] = r.rig.member();  // a device that did not ask for sound
        std::vector<std::string> lines;
        lines = loggedLinesOf("connections", [&] {
            r.settingsChanged();
            EXPECT_EQ(r.sound->sending, std::vector<bool>{true});
            r.packet();
            r.rig.advance(1'000'000);
            r.packet();
            EXPECT_EQ(r.sound->quiets, 0) << "not before two seconds of the wish";
            // The clock now stands at 2.1 s after the wish, so the time is no longer what holds
            // the quiet back: the silent packet is.
            r.rig.advance(1'100'000);
            r.packet(true);
            EXPECT_EQ(r.sound->quiets, 0) << "not with a silent packet";
            r.packet();
        });
        EXPECT_EQ(r.sound->quiets, 1);
        // All four packets arrive, the silent one and those sent before the quiet included.
        EXPECT_EQ(a->sounds.size(), 4u);
        EXPECT_TRUE(silent->sounds.empty());
        ASSERT_FALSE(a->soundStatuses.empty());
        // The quiet is attempted once in every case, but the device is told what came of it: an
        // unavailable muting leaves the desktop audible.
        EXPECT_EQ(a->soundStatuses.back(), (Status{c.toldQuiet, false}));
        EXPECT_TRUE(hasLine(lines, "sound: muting this computer's output: " +
                                       std::string(video::sound::name(c.outcome))));
    }
}

TEST(SessionSoundFeed, ADeviceKeepingTheDesktopPlayingOrTheLastListenerLeavingPutsItBack) {
    for (bool byLeaving : {false, true}) {
        SCOPED_TRACE(byLeaving ? "the only listener leaves" : "a second device keeps the desktop playing");
        SoundRig r;
        // Never asks for sound and joins first, so the session lives on after the only listener
        // leaves and what follows is the feed's doing, not the session's end.
        auto [owner, mo] = r.rig.member();
        auto a = r.listener();
        r.settingsChanged();
        r.rig.advance(2'000'000);
        r.packet();
        ASSERT_TRUE(r.sound->isQuiet);
        if (byLeaving) {
            a->inbox.finish();
            r.rig.run(r.rig.session->leave(a));
            EXPECT_EQ(r.sound->sending.back(), false) << "nobody asks: the encoder stops sending";
        } else {
            // One device that keeps the desktop playing outweighs the other's wish, and both are
            // told that the desktop is audible.
            auto b = r.listener(true);
            r.settingsChanged();
            EXPECT_EQ(b->soundStatuses.back(), (Status{false, false}));
            EXPECT_EQ(a->soundStatuses.back(), (Status{false, false}));
        }
        EXPECT_EQ(r.sound->restores, 1);
        EXPECT_FALSE(r.sound->isQuiet);
    }
}

TEST(SessionSoundFeed, NoSoundForFiveSecondsPutsTheDesktopBackAndSoundQuietsItAgain) {
    SoundRig r;
    auto a = r.listener();
    r.settingsChanged();
    r.rig.advance(2'000'000);
    r.packet();
    ASSERT_EQ(r.sound->quiets, 1);
    // The watch reads no signal (no capture records sound) every 250 ms.
    for (int i = 0; i < 21 && r.sound->isQuiet; ++i) r.rig.advance(250'000);
    // Up to 21 steps of 250 ms make 5.25 s, one step more than the five seconds; the loop stops at
    // the restore.
    EXPECT_EQ(r.sound->restores, 1);
    r.packet();
    EXPECT_EQ(r.sound->quiets, 1) << "the dwell starts again";
    r.rig.advance(2'000'000);
    r.packet();
    EXPECT_EQ(r.sound->quiets, 2);
}

TEST(SessionSoundFeed, AMomentWithoutALiveDeviceEndsNeitherTheQuietNorItsWatch) {
    SoundRig r;
    auto a = r.listener();
    r.settingsChanged();
    r.rig.advance(2'000'000);
    r.packet();
    ASSERT_TRUE(r.sound->isQuiet);
    // The device's connection is being replaced: the old one has discarded its input.
    a->discarded = true;
    // Three rounds of the watch, 750 ms, pass with no live device.
    for (int i = 0; i < 3; ++i) r.rig.advance(250'000);
    EXPECT_EQ(r.sound->restores, 0);
    // Joins before the old connection leaves, so the session never runs out of members. No
    // settingsChanged() follows: the status has to reach this device through the watch.
    auto b = r.listener();
    a->inbox.finish();
    r.rig.run(r.rig.session->leave(a));
    r.rig.advance(250'000);
    EXPECT_TRUE(r.sound->isQuiet);
    ASSERT_FALSE(b->soundStatuses.empty());
    EXPECT_EQ(b->soundStatuses.back(), (Status{true, false})) << "the watch still tells the new connection";
    ASSERT_TRUE(r.sound->status);
    EXPECT_TRUE(r.sound->status->isMacMuted);
    // Only the session's end, when its last device leaves, ends the watch, putting the desktop back and
    // clearing the shown status.
    b->inbox.finish();
    r.rig.run(r.rig.session->leave(b));
    r.rig.advance(250'000);
    EXPECT_FALSE(r.sound->isQuiet);
    EXPECT_FALSE(r.sound->status);
}

TEST(SessionSoundFeed, ThePlayingFollowerOutlivesAMomentWithoutALiveDevice) {
    SoundRig r(false);  // the session's own workers forward the sound
    r.rig.holdsSleepsFrom = std::chrono::nanoseconds::zero();  // every worker waits for the clock, which this test never moves
    auto [a, ma] = r.rig.member();
    r.rig.spawn(r.rig.session->run());
    r.rig.settle();
    r.sound->playing.push(true);
    r.rig.settle();
    // The first status is the state at the start; the second comes from the pushed playing state.
    EXPECT_EQ(a->soundStatuses, (std::vector<Status>{{false, false}, {false, true}}));
    a->discarded = true;
    r.sound->playing.push(false);
    r.rig.settle();
    a->discarded = false;
    // The false pushed while the device was discarded was not told, so it last heard true. This
    // true repeats that and is dropped; the false after it is the third status.
    r.sound->playing.push(true);
    r.sound->playing.push(false);
    r.rig.settle();
    EXPECT_EQ(a->soundStatuses.back(), (Status{false, false}));
    EXPECT_EQ(a->soundStatuses.size(), 3u) << "the repeated playing state is not told twice";
    a->inbox.finish();
    r.rig.settle();
    EXPECT_FALSE(r.rig.run(r.rig.session->join(std::make_shared<ScriptedConnection>(), nullptr, std::nullopt)))
        << "the session ended with its last device";
}

}  // namespace
}  // namespace velmor::hoststreaming::testing
