/*
 * Drives the decisions when to quiet the computer and when to restore it, with instants chosen by
 * the tests instead of a running clock. setWanted() starts a 2 s dwell; after it, a sounding
 * packet passed to sent() yields Change::quiet, and the caller reports the outcome through
 * quietResult(). observe() feeds in what the capture hears and can yield Change::restore. A guard
 * watches whether muting also silences the capture; if so, a 1 s probe decides whether the desktop
 * stays playing or quiet may return with the guard off. The last test drives the guard alone.
 */
#include "kit/video/sound/session_quiet_policy.hpp"

#include <gtest/gtest.h>

namespace velmor::video::sound {
namespace {

using namespace std::chrono_literals;
using Change = SessionQuietPolicy::Change;
using Verdict = QuietMacGuard::Verdict;

// Offsets count from one hour past the clock's epoch, so no test instant sits at the clock's zero
// value, and only the differences between offsets matter.
SessionQuietPolicy::Instant policyAt(std::chrono::milliseconds offset) {
    return SessionQuietPolicy::Instant(1h + offset);
}

TEST(SessionQuietPolicyTest, QuietsAfterTheDwellWithTheFirstSoundPacket) {
    SessionQuietPolicy policy;
    EXPECT_EQ(policy.setWanted(true, policyAt(0ms)), std::nullopt);
    // The last packet of this loop is sent at 1980 ms, still inside the 2000 ms dwell, so even
    // sounding packets change nothing yet.
    for (int ms = 0; ms < 2000; ms += 20) {
        EXPECT_EQ(policy.sent(false, policyAt(std::chrono::milliseconds(ms))), std::nullopt);
    }
    EXPECT_EQ(policy.sent(true, policyAt(2000ms)), std::nullopt);  // silent packets never start quiet
    EXPECT_EQ(policy.sent(false, policyAt(2020ms)), Change::quiet);
    // The policy counts as quiet as soon as it has asked for the change, before any quietResult(),
    // so the packet at 2040 ms does not ask twice.
    EXPECT_TRUE(policy.isQuiet());
    EXPECT_EQ(policy.sent(false, policyAt(2040ms)), std::nullopt);
    EXPECT_EQ(policy.ended(), Change::restore);
    // The restore is handed out once; a second ended() finds nothing left to undo.
    EXPECT_EQ(policy.ended(), std::nullopt);
}

TEST(SessionQuietPolicyTest, UnwantedBeforeTheDwellChangesNothing) {
    SessionQuietPolicy policy;
    EXPECT_EQ(policy.setWanted(true, policyAt(0ms)), std::nullopt);
    EXPECT_EQ(policy.setWanted(false, policyAt(1000ms)), std::nullopt);
    // By 3000 ms the first wish would be well past its dwell, so only its withdrawal at 1000 ms
    // explains that nothing happens.
    EXPECT_EQ(policy.sent(false, policyAt(3000ms)), std::nullopt);
    // Wanted again: the dwell starts over.
    policy.setWanted(true, policyAt(3000ms));
    // 4999 - 3000 = 1999 ms is one short of the dwell; 5000 ms completes it, so the limit itself
    // counts.
    EXPECT_EQ(policy.sent(false, policyAt(4999ms)), std::nullopt);
    EXPECT_EQ(policy.sent(false, policyAt(5000ms)), Change::quiet);
    EXPECT_EQ(policy.setWanted(false, policyAt(5100ms)), Change::restore);
}

TEST(SessionQuietPolicyTest, CaptureGapRestoresAndTheDwellRestarts) {
    SessionQuietPolicy policy;
    policy.setWanted(true, policyAt(0ms));
    ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
    policy.quietResult(MacQuieter::Outcome::quieted, policyAt(2000ms));
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(2100ms)), std::nullopt);
    // The last signal came at 2100 ms. At 7099 ms the gap is 4999 ms and still tolerated; at 7100
    // ms it reaches 5000 ms and restores.
    EXPECT_EQ(policy.observe(std::nullopt, policyAt(7099ms)), std::nullopt);
    EXPECT_EQ(policy.observe(std::nullopt, policyAt(7100ms)), Change::restore);
    EXPECT_FALSE(policy.isQuiet());
    // The new dwell counts from the restore at 7100 ms, not from the original wish, so quiet
    // returns at 9100 ms at the earliest.
    EXPECT_EQ(policy.sent(false, policyAt(9099ms)), std::nullopt);
    EXPECT_EQ(policy.sent(false, policyAt(9100ms)), Change::quiet);
}

TEST(SessionQuietPolicyTest, GuardVerdictProbesThenLeavesTheDesktopPlaying) {
    SessionQuietPolicy policy;
    policy.setWanted(true, policyAt(0ms));
    // Sound 100 ms before muting means the capture was working, so silence after muting can be
    // blamed on the mute.
    policy.observe(SoundSignal::present, policyAt(1900ms));
    ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
    policy.quietResult(MacQuieter::Outcome::quieted, policyAt(2000ms));
    for (int ms = 2100; ms < 4000; ms += 100) {
        EXPECT_EQ(policy.observe(SoundSignal::silent, policyAt(std::chrono::milliseconds(ms))), std::nullopt);
    }
    // 4000 ms is 2000 ms after muting with nothing but silence. The restore starts a probe, which
    // listens whether sound returns once the mute is off.
    EXPECT_EQ(policy.observe(SoundSignal::silent, policyAt(4000ms)), Change::restore);
    EXPECT_TRUE(policy.isProbing());
    EXPECT_EQ(policy.sent(false, policyAt(4100ms)), std::nullopt);  // no quiet while probing
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(4500ms)), std::nullopt);
    // Sound at 4500 ms, within the probe, shows that muting also silences the capture. From then
    // on the wish alone no longer leads to quiet, as the packet at 9000 ms shows.
    EXPECT_TRUE(policy.leavesMacPlaying());
    EXPECT_EQ(policy.sent(false, policyAt(9000ms)), std::nullopt);
}

TEST(SessionQuietPolicyTest, SilentProbeLetsQuietReturnWithoutTheGuard) {
    SessionQuietPolicy policy;
    policy.setWanted(true, policyAt(0ms));
    ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
    policy.quietResult(MacQuieter::Outcome::quieted, policyAt(2000ms));
    // No sound was observed before muting here, yet the guard still judges: the sounding packet
    // sent at 2000 ms is enough.
    ASSERT_EQ(policy.observe(SoundSignal::silent, policyAt(4000ms)), Change::restore);
    EXPECT_EQ(policy.observe(SoundSignal::silent, policyAt(4500ms)), std::nullopt);
    EXPECT_EQ(policy.observe(SoundSignal::silent, policyAt(5000ms)), std::nullopt);  // probe over
    EXPECT_FALSE(policy.isProbing());
    EXPECT_TRUE(policy.isGuardOff());
    EXPECT_FALSE(policy.leavesMacPlaying());
    // This is only 1100 ms after the restore, so a finished probe, unlike a capture gap, does not
    // start a fresh dwell.
    EXPECT_EQ(policy.sent(false, policyAt(5100ms)), Change::quiet);
    // With the guard off, silence no longer restores (the capture still delivers).
    EXPECT_EQ(policy.observe(SoundSignal::silent, policyAt(8000ms)), std::nullopt);
    EXPECT_TRUE(policy.isQuiet());
}

TEST(SessionQuietPolicyTest, SoundSoonAfterMutingSettlesTheGuard) {
    SessionQuietPolicy policy;
    policy.setWanted(true, policyAt(0ms));
    ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
    policy.quietResult(MacQuieter::Outcome::quieted, policyAt(2000ms));
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(2400ms)), std::nullopt);
    // Sound 400 ms after muting proves that the capture still hears the desktop. The silence at
    // 4500 ms is then taken as a real pause, although it lies 2500 ms after the mute.
    EXPECT_TRUE(policy.watch().isSettled());
    EXPECT_EQ(policy.observe(SoundSignal::silent, policyAt(4500ms)), std::nullopt);
    EXPECT_TRUE(policy.isQuiet());
}

TEST(SessionQuietPolicyTest, AlreadyQuietTurnsTheGuardOff) {
    SessionQuietPolicy policy;
    policy.setWanted(true, policyAt(0ms));
    ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
    // If the output was quiet beforehand, silence in the capture says nothing about the mute, so
    // the guard is switched off and the silence below does not restore.
    EXPECT_EQ(policy.quietResult(MacQuieter::Outcome::alreadyQuiet, policyAt(2000ms)), std::nullopt);
    EXPECT_TRUE(policy.isGuardOff());
    EXPECT_EQ(policy.observe(SoundSignal::silent, policyAt(4500ms)), std::nullopt);
    EXPECT_TRUE(policy.isQuiet());
}

TEST(SessionQuietPolicyTest, AnUnavailableQuietIsTriedAgainAfterAFreshDwell) {
    SessionQuietPolicy policy;
    policy.setWanted(true, policyAt(0ms));
    ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
    // The policy counted itself quiet since asking at 2000 ms, so a failed attempt has to be taken
    // back. The new dwell runs from this result: 2010 + 2000 = 4010 ms.
    EXPECT_EQ(policy.quietResult(MacQuieter::Outcome::unavailable, policyAt(2010ms)), Change::restore);
    EXPECT_FALSE(policy.isQuiet());
    EXPECT_FALSE(policy.isGuardOff());
    EXPECT_EQ(policy.sent(false, policyAt(4009ms)), std::nullopt);
    EXPECT_EQ(policy.sent(false, policyAt(4010ms)), Change::quiet);
    EXPECT_EQ(policy.quietResult(MacQuieter::Outcome::quieted, policyAt(4010ms)), std::nullopt);
    EXPECT_TRUE(policy.isQuiet());
}

TEST(SessionQuietPolicyTest, SoundThatNoDeviceTakesEndsTheQuiet) {
    SessionQuietPolicy policy;
    policy.setWanted(true, policyAt(0ms));
    // Packets no device took never start quiet.
    EXPECT_EQ(policy.sent(false, policyAt(2000ms), false), std::nullopt);
    ASSERT_EQ(policy.sent(false, policyAt(2020ms), true), Change::quiet);
    policy.quietResult(MacQuieter::Outcome::quieted, policyAt(2020ms));
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(2400ms)), std::nullopt);  // settles the guard
    // The device's flow stops: packets are still sent, none is taken, while the capture hears sound.
    for (int ms = 2040; ms < 7020; ms += 20) {
        EXPECT_EQ(policy.sent(false, policyAt(std::chrono::milliseconds(ms)), false), std::nullopt);
    }
    // The last packet a device took was sent at 2020 ms: 7000 ms is 4980 ms later and still
    // tolerated, 7020 ms makes it 5000 ms.
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(7000ms)), std::nullopt);
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(7020ms)), Change::restore);
    EXPECT_FALSE(policy.isQuiet());
    // Quiet comes back only once a device takes sound again, after a fresh dwell.
    EXPECT_EQ(policy.sent(false, policyAt(9100ms), false), std::nullopt);
    EXPECT_EQ(policy.sent(false, policyAt(9120ms), true), Change::quiet);
}

TEST(SessionQuietPolicyTest, SoundResumingAfterAPauseIsMeasuredFromItsOwnStart) {
    SessionQuietPolicy policy;
    policy.setWanted(true, policyAt(0ms));
    ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
    policy.quietResult(MacQuieter::Outcome::quieted, policyAt(2000ms));
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(2400ms)), std::nullopt);  // settles the guard
    // A pause of six seconds: the capture hears silence and nothing is sent.
    for (int ms = 2650; ms <= 8650; ms += 250) {
        EXPECT_EQ(policy.observe(SoundSignal::silent, policyAt(std::chrono::milliseconds(ms))), std::nullopt);
    }
    // Sound resumes, and the watch sees it before the session forwards its first packet.
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(8900ms)), std::nullopt);
    EXPECT_TRUE(policy.isQuiet());
    // A stretch that no device takes still ends the quiet, five seconds after it began.
    EXPECT_EQ(policy.sent(false, policyAt(8920ms), false), std::nullopt);
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(13899ms)), std::nullopt);
    EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(13900ms)), Change::restore);
    EXPECT_FALSE(policy.isQuiet());
}

TEST(SessionQuietPolicyTest, AProbeEndsWithItsDeadlineOrItsWish) {
    // Sound heard only after the probe's end does not keep the computer playing for good.
    {
        SessionQuietPolicy policy;
        policy.setWanted(true, policyAt(0ms));
        ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
        policy.quietResult(MacQuieter::Outcome::quieted, policyAt(2000ms));
        ASSERT_EQ(policy.observe(SoundSignal::silent, policyAt(4000ms)), Change::restore);
        ASSERT_TRUE(policy.isProbing());
        // The probe covers 4000 to 5000 ms. With no observation in between, the late sound at 6000
        // ms both ends it and is too late to count for it.
        EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(6000ms)), std::nullopt);  // probe was over at 5 s
        EXPECT_FALSE(policy.leavesMacPlaying());
        EXPECT_FALSE(policy.isProbing());
        EXPECT_EQ(policy.sent(false, policyAt(6100ms)), Change::quiet);
    }
    // A wish withdrawn during the probe takes the probe with it.
    {
        SessionQuietPolicy policy;
        policy.setWanted(true, policyAt(0ms));
        ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
        policy.quietResult(MacQuieter::Outcome::quieted, policyAt(2000ms));
        ASSERT_EQ(policy.observe(SoundSignal::silent, policyAt(4000ms)), Change::restore);
        // No change is returned because the guard's restore at 4000 ms already undid the mute.
        EXPECT_EQ(policy.setWanted(false, policyAt(4200ms)), std::nullopt);
        EXPECT_FALSE(policy.isProbing());
        policy.setWanted(true, policyAt(60'000ms));
        EXPECT_EQ(policy.observe(SoundSignal::present, policyAt(60'100ms)), std::nullopt);
        EXPECT_FALSE(policy.leavesMacPlaying());
        // The new wish at 60,000 ms needs its own full dwell, which ends exactly here.
        EXPECT_EQ(policy.sent(false, policyAt(62'000ms)), Change::quiet);
    }
    // Without any observation during the probe, the next packet after its end may quiet again.
    {
        SessionQuietPolicy policy;
        policy.setWanted(true, policyAt(0ms));
        ASSERT_EQ(policy.sent(false, policyAt(2000ms)), Change::quiet);
        policy.quietResult(MacQuieter::Outcome::quieted, policyAt(2000ms));
        ASSERT_EQ(policy.observe(SoundSignal::silent, policyAt(4000ms)), Change::restore);
        EXPECT_EQ(policy.sent(false, policyAt(4500ms)), std::nullopt);
        // sent() itself notices that the probe's 1000 ms are over, so quiet does not depend on
        // observe() being called in time.
        EXPECT_EQ(policy.sent(false, policyAt(5000ms)), Change::quiet);
        EXPECT_TRUE(policy.isGuardOff());
    }
}

TEST(QuietMacGuardTest, ArmsOnlyAfterRecentSound) {
    QuietMacGuard guard;
    guard.muted(policyAt(0ms));
    EXPECT_FALSE(guard.isArmed());  // no sound before
    guard.unmuted();
    guard.observe(SoundSignal::present, policyAt(1000ms));
    // The sound must lie at most 500 ms back: 600 ms is too old, while muting at 1500 ms, exactly
    // 500 ms after it, arms the guard.
    guard.muted(policyAt(1600ms));
    EXPECT_FALSE(guard.isArmed());  // 0.6 s since the sound
    guard.unmuted();
    guard.muted(policyAt(1500ms));
    EXPECT_TRUE(guard.isArmed());
    // Sound within 0.3 s of muting does not settle; later sound does.
    EXPECT_EQ(guard.observe(SoundSignal::present, policyAt(1700ms)), Verdict::fine);
    EXPECT_FALSE(guard.isSettled());
    EXPECT_EQ(guard.observe(SoundSignal::silent, policyAt(3000ms)), Verdict::fine);
    // At 3000 ms the mute is 1500 ms old and the silence still passes; by 3700 ms it is 2200 ms
    // old and the guard gives its verdict.
    EXPECT_EQ(guard.observe(SoundSignal::silent, policyAt(3700ms)), Verdict::muteSilencesCapture);
    EXPECT_TRUE(guard.hasJudged());
    guard.unmuted();
    guard.observe(SoundSignal::present, policyAt(5000ms));
    guard.muted(policyAt(5100ms));
    // Sound only 100 ms back would arm a fresh guard; the earlier verdict prevents it, and
    // unmuted() does not clear that verdict.
    EXPECT_FALSE(guard.isArmed());  // once judged, never again
}

}  // namespace
}  // namespace velmor::video::sound
