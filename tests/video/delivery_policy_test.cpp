/*
 * Feeds numbered frames, loss reports and clock ticks to a delivery policy and compares the
 * actions it returns, in order, with a short spelling. Time is passed in as an argument, so the
 * tests run without sleeping and can hit a limit to the millisecond. A policy carries state from
 * call to call: the next number due, the frames held behind a gap, and whether the chain is broken
 * and needs a keyframe. The last test covers the smaller gate that skips delta frames after a drop
 * and paces keyframe requests in the same manner.
 */
#include "kit/video/delivery_policy.hpp"

#include <gtest/gtest.h>

namespace velmor::video {
namespace {

using std::chrono::milliseconds;

const Instant policyStart{std::chrono::seconds(50)};

// The expectations below rest on these values: a request after more than 150 ms of waiting, 500 ms
// between requests, at most 120 held frames or 32 MiB, and stalls counted from 50 ms.
DeliveryConfiguration defaults() {
    return DeliveryConfiguration(milliseconds(150), milliseconds(500), 120, 33'554'432, milliseconds(50));
}

// The default payload of 10 bytes makes byte totals easy to follow: one held frame adds 10. The
// ULL factor widens the timestamp to 64 bits, so frame numbers near the 32-bit limit do not
// overflow it.
EncodedFrame policyFrame(std::uint32_t number, bool keyframe = false, std::size_t size = 10) {
    return EncodedFrame{number, number * 1000ULL, keyframe, protocol::VideoCodec::h264,
                        std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(number))};
}

// A compact spelling of actions: "D5" deliver frame 5, "X3" dropped 3, "K" request keyframe.
std::vector<std::string> spell(const std::vector<DeliveryAction>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) {
        switch (a.kind) {
        // The frame is read for a deliver action alone; the other kinds are spelled without
        // touching it.
        case DeliveryAction::Kind::deliver: out.push_back("D" + std::to_string(a.frame->frameNumber)); break;
        case DeliveryAction::Kind::dropped: out.push_back("X" + std::to_string(a.count)); break;
        case DeliveryAction::Kind::requestKeyframe: out.push_back("K"); break;
        }
    }
    return out;
}

using Spelled = std::vector<std::string>;

TEST(DeliveryPolicyTest, ConfigurationRaisesItsBounds) {
    const DeliveryConfiguration c(milliseconds(1), milliseconds(2), 0, -5, milliseconds(3));
    EXPECT_EQ(c.maxPendingFrames, 1);
    EXPECT_EQ(c.maxPendingBytes, 0);
}

TEST(DeliveryPolicyTest, ReleasesInOrderAfterAReorderedFrame) {
    DeliveryPolicy policy(defaults());
    EXPECT_EQ(spell(policy.offer(policyFrame(1, true), policyStart)), Spelled{"D1"});
    // Frame 2 is still missing, so 3 is held and nothing comes out; offering 2 then releases both
    // in a single call.
    EXPECT_EQ(spell(policy.offer(policyFrame(3), policyStart)), Spelled{});
    EXPECT_EQ(spell(policy.offer(policyFrame(2), policyStart)), (Spelled{"D2", "D3"}));
    EXPECT_EQ(policy.stats().delivered, 3);
    EXPECT_EQ(policy.nextFrameNumber(), 4U);
    EXPECT_FALSE(policy.isAwaitingKeyframe());
}

TEST(DeliveryPolicyTest, HoldsDeltaFramesUntilAKeyframeAndPacesItsRequests) {
    DeliveryPolicy policy(defaults());
    EXPECT_EQ(spell(policy.offer(policyFrame(7), policyStart)), Spelled{});
    EXPECT_TRUE(policy.isAwaitingKeyframe());
    EXPECT_EQ(spell(policy.tick(policyStart + milliseconds(150))), Spelled{});  // not more than 0.15 s yet
    // The wait runs from the arrival of frame 7 and must exceed 150 ms, whereas the 500 ms between
    // requests is inclusive: 600 is 445 ms after this request and stays silent, 655 is exactly 500
    // ms after it and asks again.
    EXPECT_EQ(spell(policy.tick(policyStart + milliseconds(155))), Spelled{"K"});
    EXPECT_EQ(spell(policy.tick(policyStart + milliseconds(600))), Spelled{});
    EXPECT_EQ(spell(policy.tick(policyStart + milliseconds(655))), Spelled{"K"});
    EXPECT_EQ(policy.stats().keyframeRequests, 2);
    // The keyframe drops the held delta frames before it.
    EXPECT_EQ(spell(policy.offer(policyFrame(9, true), policyStart + milliseconds(700))), (Spelled{"X1", "D9"}));
}

TEST(DeliveryPolicyTest, SkipsToAHeldKeyframeWithoutWaitingForRepair) {
    DeliveryPolicy policy(defaults());
    policy.offer(policyFrame(9, true), policyStart);
    EXPECT_EQ(spell(policy.offer(policyFrame(11), policyStart)), Spelled{});
    EXPECT_EQ(spell(policy.offer(policyFrame(12), policyStart)), Spelled{});
    // The three dropped numbers are 10, which never arrived, and the held 11 and 12.
    EXPECT_EQ(spell(policy.offer(policyFrame(13, true), policyStart)), (Spelled{"X3", "D13"}));
    EXPECT_EQ(policy.stats().dropped, 3);
    // Frame 10 arriving late now counts as late and is not held.
    EXPECT_EQ(spell(policy.offer(policyFrame(10), policyStart)), Spelled{});
    EXPECT_EQ(policy.stats().late, 1);
    EXPECT_EQ(policy.pendingFrameCount(), 0);
}

TEST(DeliveryPolicyTest, ALostFrameBreaksTheChainAndAsksForAKeyframeAtOnce) {
    DeliveryPolicy policy(defaults());
    policy.offer(policyFrame(9, true), policyStart);
    policy.offer(policyFrame(11), policyStart);
    policy.offer(policyFrame(12), policyStart);
    // Frame 10 is the very one due, so the request goes out after 20 ms instead of waiting for the
    // 150 ms to pass. Frames 11 and 12 stay held, and the tick at 100 ms is silent because the
    // last request is just 80 ms old.
    EXPECT_EQ(spell(policy.frameLost(10, policyStart + milliseconds(20))), Spelled{"K"});
    EXPECT_TRUE(policy.isAwaitingKeyframe());
    EXPECT_EQ(policy.pendingFrameCount(), 2);
    EXPECT_EQ(spell(policy.tick(policyStart + milliseconds(100))), Spelled{});
    // X4 covers 10 to 13: the lost frame, the two held ones, and 13, which was never seen.
    EXPECT_EQ(spell(policy.offer(policyFrame(14, true), policyStart + milliseconds(200))), (Spelled{"X4", "D14"}));
    EXPECT_FALSE(policy.isAwaitingKeyframe());
}

TEST(DeliveryPolicyTest, ALossReportedAheadWaitsUntilTheChainReachesIt) {
    DeliveryPolicy policy(defaults());
    policy.offer(policyFrame(1, true), policyStart);
    EXPECT_EQ(spell(policy.frameLost(3, policyStart)), Spelled{});  // recorded while the chain is intact
    // Delivering 2 makes the lost frame 3 due, so the chain breaks and the request follows in the
    // same call.
    EXPECT_EQ(spell(policy.offer(policyFrame(2), policyStart)), (Spelled{"D2", "K"}));
    EXPECT_TRUE(policy.isAwaitingKeyframe());
    // A frame that arrives after all the same is taken back out of the lost set.
    DeliveryPolicy second(defaults());
    second.offer(policyFrame(1, true), policyStart);
    second.frameLost(3, policyStart);
    second.offer(policyFrame(3), policyStart);
    EXPECT_EQ(spell(second.offer(policyFrame(2), policyStart)), (Spelled{"D2", "D3"}));
}

TEST(DeliveryPolicyTest, DuplicatesAndLateFramesAreCountedNotHeld) {
    DeliveryPolicy policy(defaults());
    policy.offer(policyFrame(5, true), policyStart);
    policy.offer(policyFrame(7), policyStart);
    policy.offer(policyFrame(7), policyStart);
    policy.offer(policyFrame(4), policyStart);
    // The second 7 is the duplicate. Frame 4 is late because 6 is due after keyframe 5. All four
    // offers count as received, yet only one copy of 7 is held, hence 10 bytes.
    EXPECT_EQ(policy.stats().duplicates, 1);
    EXPECT_EQ(policy.stats().late, 1);
    EXPECT_EQ(policy.stats().received, 4);
    EXPECT_EQ(policy.pendingFrameCount(), 1);
    EXPECT_EQ(policy.pendingByteCount(), 10);
}

TEST(DeliveryPolicyTest, EvictsTheLowestHeldFrameBeyondTheLimits) {
    struct Case {
        const char* name;
        std::int64_t maxFrames;
        std::int64_t maxBytes;
        std::size_t frameSize;
        std::uint32_t heldFrames;
        Spelled lastActions;
    };
    const Case cases[] = {
        // Frame 1 delivered, next 2; frames 3..122 held: the 121st held frame evicts 3, dropping 2 and 3.
        {"frame count", 120, 33'554'432, 10, 121, {"X2", "K"}},
        {"byte count", 1000, 100, 10, 11, {"X2", "K"}},
    };
    for (const auto& c : cases) {
        DeliveryPolicy policy(DeliveryConfiguration(milliseconds(150), milliseconds(500), c.maxFrames, c.maxBytes,
                                                    milliseconds(50)));
        policy.offer(policyFrame(1, true, c.frameSize), policyStart);
        std::vector<DeliveryAction> last;
        for (std::uint32_t i = 0; i < c.heldFrames; ++i) {
            last = policy.offer(policyFrame(3 + i, false, c.frameSize), policyStart);
            // Each offer before the last must return nothing, which pins the limit exactly. In the
            // byte case ten frames of 10 bytes fill the 100, and the eleventh makes 110.
            if (i + 1 < c.heldFrames) {
                ASSERT_TRUE(last.empty()) << c.name << " " << i;
            }
        }
        EXPECT_EQ(spell(last), c.lastActions) << c.name;
        // Frame 4 is held and is also the next number due, but it stays held: with 2 and 3 gone
        // the chain is broken, and a delta frame cannot mend it.
        EXPECT_EQ(policy.nextFrameNumber(), 4U) << c.name;
        EXPECT_TRUE(policy.isAwaitingKeyframe()) << c.name;
        EXPECT_EQ(policy.pendingFrameCount(), static_cast<std::int64_t>(c.heldFrames) - 1) << c.name;
    }
}

TEST(DeliveryPolicyTest, CountsStallsFromTheThreshold) {
    struct Case {
        int deliveredAfterMs;
        std::int64_t stalls;
    };
    // The stall lasts from the arrival of frame 3 to that of frame 2. Against the 50 ms threshold,
    // 40 ms is no stall and 80 ms is one.
    for (const Case c : {Case{40, 0}, Case{80, 1}}) {
        DeliveryPolicy policy(defaults());
        policy.offer(policyFrame(1, true), policyStart);
        policy.offer(policyFrame(3), policyStart);  // blocked from now on
        policy.offer(policyFrame(2), policyStart + milliseconds(c.deliveredAfterMs));
        EXPECT_EQ(policy.stats().stalls, c.stalls) << c.deliveredAfterMs;
        if (c.stalls > 0) {
            EXPECT_GE(policy.stats().longestStall, milliseconds(c.deliveredAfterMs));
        }
        // Frame 2 released 3 as well, so nothing is blocked any longer and there is no current
        // stall at 200 ms.
        EXPECT_FALSE(policy.currentStall(policyStart + milliseconds(200)));
    }
}

TEST(DeliveryPolicyTest, AHeldFrameWaitingTooLongAsksForAKeyframe) {
    DeliveryPolicy policy(defaults());
    policy.offer(policyFrame(1, true), policyStart);
    policy.offer(policyFrame(3), policyStart);
    EXPECT_EQ(spell(policy.tick(policyStart + milliseconds(150))), Spelled{});
    EXPECT_EQ(spell(policy.tick(policyStart + milliseconds(151))), Spelled{"K"});
    // Asking for a keyframe does not end the stall; it is still measured from the moment frame 3
    // was held.
    EXPECT_EQ(policy.currentStall(policyStart + milliseconds(151)), milliseconds(151));
}

TEST(DeliveryPolicyTest, FrameNumbersWrapAround) {
    DeliveryPolicy policy(defaults());
    EXPECT_EQ(spell(policy.offer(policyFrame(4'294'967'294U, true), policyStart)), Spelled{"D4294967294"});
    // After 4294967294 comes 4294967295 and then 0, so frame 0 is one step ahead of the number due
    // and is held, not counted as late.
    EXPECT_EQ(spell(policy.offer(policyFrame(0), policyStart)), Spelled{});
    EXPECT_EQ(spell(policy.offer(policyFrame(4'294'967'295U), policyStart)), (Spelled{"D4294967295", "D0"}));
    EXPECT_EQ(policy.nextFrameNumber(), 1U);
}

TEST(DecodeQueueGateTest, SkipsDeltaFramesAndPacesRequestsUntilAKeyframeIsTaken) {
    DecodeQueueGate gate;
    EXPECT_TRUE(gate.shouldOffer(false));
    EXPECT_FALSE(gate.tick(policyStart));
    EXPECT_TRUE(gate.dropped(policyStart));
    EXPECT_FALSE(gate.dropped(policyStart + milliseconds(100)));
    EXPECT_FALSE(gate.shouldOffer(false));
    EXPECT_TRUE(gate.shouldOffer(true));
    EXPECT_FALSE(gate.tick(policyStart + milliseconds(499)));
    // Asking whether a keyframe may be offered does not end the skipping, so the tick still makes
    // a request once 500 ms have passed since the first one. The drop at 100 ms came too soon to
    // make one. Calling taken() is what lets delta frames through again and silences the ticks.
    EXPECT_TRUE(gate.tick(policyStart + milliseconds(500)));
    EXPECT_EQ(gate.requestsMade(), 2);
    gate.taken();
    EXPECT_FALSE(gate.isSkipping());
    EXPECT_TRUE(gate.shouldOffer(false));
    EXPECT_FALSE(gate.tick(policyStart + milliseconds(2000)));
}

}  // namespace
}  // namespace velmor::video
