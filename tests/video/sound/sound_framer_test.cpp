/*
 * Checks how float samples become stamped blocks of 1,920 floats, how loud samples are, and
 * whether a block should be sent. The framer keeps leftover samples and a time line between calls,
 * and bends that line a little or starts it anew when stamps disagree. The level turns samples
 * into a silent or present verdict, and the policy turns a run of verdicts into send and pause
 * decisions. Framer and policy carry state, so the order of calls matters.
 */
#include "kit/video/sound/sound_framer.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace velmor::video::sound {
namespace {

// Numbers the floats in sequence, so that a lost, repeated or swapped sample shows up when blocks
// are compared.
std::vector<float> ramp(std::size_t count, float start = 0) {
    std::vector<float> v(count);
    for (std::size_t i = 0; i < count; ++i) {
        v[i] = start + static_cast<float>(i);
    }
    return v;
}

TEST(SoundFramerTest, CutsBlocksOnTheCaptureTimeLine) {
    SoundFramer framer;
    // One float short of a block, ending in half a stereo frame that has to be held until its
    // other half arrives.
    EXPECT_TRUE(framer.append(ramp(1919), 1'000'000).empty());
    // 959 whole frames are pending, so the line expects the next sample 19,979 us later.
    const auto blocks = framer.append(ramp(1, 1919), 1'000'000 + 959 * 1'000'000 / 48'000);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].captureTimestampMicros, 1'000'000u);
    EXPECT_EQ(blocks[0].samples, ramp(1920));
    EXPECT_EQ(framer.pendingFloats(), 0u);

    SoundFramer fresh;
    const auto two = fresh.append(ramp(3840), 5'000);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].captureTimestampMicros, 5'000u);
    // 960 frames at 48 kHz last 20,000 us, so the second block is stamped 5,000 + 20,000 though
    // only one stamp was given.
    EXPECT_EQ(two[1].captureTimestampMicros, 25'000u);
    EXPECT_EQ(two[1].samples, ramp(1920, 1920));
    EXPECT_EQ(fresh.pendingFloats(), 0u);
}

TEST(SoundFramerTest, SlewsSmallDifferencesAndReanchorsOnJumps) {
    struct Case {
        const char* name;
        std::int64_t offset;  // second stamp relative to the expected one
        std::uint64_t expectedPendingStart;
        std::size_t expectedPending;
    };
    const std::uint64_t start = 1'000'000;
    const std::uint64_t expected = start + 480 * 1'000'000 / 48'000;  // 960 floats pending = 10 ms
    // In the cases up to 60 ms the line moves by at most 200 us and the 960 pending floats stay;
    // the 70 ms cases drop them and take the new stamp, so just the new 480 remain.
    const Case cases[] = {
        {"100 us late", 100, start + 100, 960 + 480},
        {"500 us late", 500, start + 200, 960 + 480},
        {"500 us early", -500, start - 200, 960 + 480},
        {"exactly 60 ms late", 60'000, start + 200, 960 + 480},
        {"70 ms late", 70'000, expected + 70'000, 480},
        {"70 ms early", -70'000, expected - 70'000, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundFramer framer;
        framer.append(ramp(960), start);
        framer.append(ramp(480), static_cast<std::uint64_t>(static_cast<std::int64_t>(expected) + c.offset));
        EXPECT_EQ(framer.pendingTimestamp(), c.expectedPendingStart);
        EXPECT_EQ(framer.pendingFloats(), c.expectedPending);
    }
    // The slew never takes the line below 0.
    SoundFramer nearZero;
    nearZero.append(ramp(2), 50);
    // This stamp is about 70 us early, within the 200 us limit, so the start would go from 50 to
    // about -20.
    nearZero.append(ramp(2), 0);
    EXPECT_EQ(nearZero.pendingTimestamp(), 0u);
}

TEST(SoundFramerTest, ResetDropsPendingAndReanchors) {
    SoundFramer framer;
    // 1,000 floats make no block and stay pending, so the reset has something to drop.
    framer.append(ramp(1000), 1'000);
    framer.reset();
    EXPECT_EQ(framer.pendingFloats(), 0u);
    EXPECT_FALSE(framer.isAnchored());
    const auto blocks = framer.append(ramp(1920), 900'000);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].captureTimestampMicros, 900'000u);
}

TEST(SoundLevelTest, LevelsAndVerdicts) {
    // Amplitude of a constant signal at -75 dB, about 0.000178; 1% either way shifts the level by
    // some 0.09 dB, enough to change the verdict.
    const float at75 = static_cast<float>(std::pow(10.0, -75.0 / 20.0));
    struct Case {
        const char* name;
        std::vector<float> samples;
        double decibels;
        SoundSignal signal;
    };
    const Case cases[] = {
        {"empty", {}, -120.0, SoundSignal::silent},
        {"zeros", std::vector<float>(1920, 0.0f), -120.0, SoundSignal::silent},
        {"below the floor", std::vector<float>(1920, 1e-9f), -120.0, SoundSignal::silent},
        {"full scale", std::vector<float>(1920, 1.0f), 0.0, SoundSignal::present},
        {"just under -75 dB", std::vector<float>(1920, at75 * 0.99f), -75.087, SoundSignal::silent},
        {"just over -75 dB", std::vector<float>(1920, at75 * 1.01f), -74.914, SoundSignal::present},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(SoundLevel::decibels(c.samples), c.decibels, 0.01);
        EXPECT_EQ(SoundLevel::signal(c.samples), c.signal);
    }
}

TEST(SoundSendPolicyTest, HangoverThenPause) {
    using D = SoundSendPolicy::Decision;
    SoundSendPolicy policy;
    EXPECT_EQ(policy.decide(SoundSignal::silent), (D{false, false}));  // silence first sends nothing
    EXPECT_EQ(policy.decide(SoundSignal::present), (D{true, false}));  // nothing sent before: no pause flag
    // The 25 silent blocks after sound still go out, 500 ms at 20 ms a block; the 26th is the
    // first held back.
    for (int i = 1; i <= 25; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(policy.decide(SoundSignal::silent), (D{true, false}));
    }
    EXPECT_FALSE(policy.isIdle());
    for (int i = 26; i <= 30; ++i) {
        EXPECT_EQ(policy.decide(SoundSignal::silent), (D{false, false}));
    }
    EXPECT_TRUE(policy.isIdle());
    EXPECT_EQ(policy.decide(SoundSignal::present), (D{true, true}));
    EXPECT_EQ(policy.decide(SoundSignal::present), (D{true, false}));
    // Sound within the hangover continues without a pause flag and restarts the count.
    for (int i = 0; i < 10; ++i) {
        policy.decide(SoundSignal::silent);
    }
    EXPECT_EQ(policy.decide(SoundSignal::present), (D{true, false}));
    EXPECT_EQ(policy.silentRun(), 0);
    // After a reset, sound carries the pause flag since something was sent before.
    policy.reset();
    EXPECT_EQ(policy.decide(SoundSignal::present), (D{true, true}));
}

TEST(SoundSignalTest, RawValues) {
    EXPECT_EQ(name(SoundSignal::silent), "silent");
    EXPECT_EQ(name(SoundSignal::present), "present");
    EXPECT_EQ(soundSignalFromRaw("present"), SoundSignal::present);
    // An unknown string gives no value rather than a default.
    EXPECT_EQ(soundSignalFromRaw("loud"), std::nullopt);
}

}  // namespace
}  // namespace velmor::video::sound
