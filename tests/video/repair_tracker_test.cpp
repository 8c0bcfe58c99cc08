/*
 * Checks when missing fragments are asked for again, how often, and when a frame is given up. The
 * harness passes each fragment to both the tracker and a real assembler, and a poll with a made-up
 * time then returns the actions due. Waiting times run from the poll that first notices a gap, not
 * from the arrival that revealed it, which is why many tests make an early poll whose result they
 * ignore or expect to be empty. The awaited frame number passed to a poll lets the tracker notice
 * a frame of which nothing arrived and forget those before it.
 */
#include "kit/video/repair_tracker.hpp"

#include <gtest/gtest.h>

namespace velmor::video {
namespace {

using std::chrono::milliseconds;
using Ranges = std::vector<protocol::FragmentRange>;

const Instant trackerStart{std::chrono::seconds(10)};

Instant trackerAt(int ms) { return trackerStart + milliseconds(ms); }

std::vector<std::uint8_t> fragment(std::uint32_t frameNumber, std::uint16_t index, std::uint16_t count) {
    // A frame of one fragment is whole; longer ones announce more bytes than the test ever sends.
    const std::size_t payload = count == 1 ? 2 : 10'000;
    // Fragment 0 carries a real frame header; the others filler bytes.
    std::vector<std::uint8_t> bytes;
    const auto header = protocol::VideoFragmentHeader{frameNumber, index, count}.encoded();
    bytes.assign(header.begin(), header.end());
    if (index == 0) {
        // The header says no keyframe whatever the test wants; the tracker learns that only from
        // the flag given to `noteFragment`.
        const auto frameHeader = protocol::VideoFrameHeader{frameNumber, 0, false, protocol::VideoCodec::h264,
                                                            static_cast<std::uint32_t>(payload)}.encoded();
        bytes.insert(bytes.end(), frameHeader.begin(), frameHeader.end());
    }
    bytes.resize(bytes.size() + 2, 0xEE);
    return bytes;
}

// The tracker and assembler side by side, fed as the receiver core feeds them.
struct TrackerHarness {
    FrameAssembler assembler{FrameAssemblerLimits(16, 33'554'432)};
    RepairTracker tracker;

    // Both objects must see the fragment: the tracker keeps times and the keyframe flag, while
    // `poll` is handed the assembler that holds what arrived.
    void arrive(std::uint32_t frameNumber, std::uint16_t index, std::uint16_t count, int ms, bool keyframe = false) {
        tracker.noteFragment(frameNumber, keyframe, trackerAt(ms));
        assembler.acceptFragment(fragment(frameNumber, index, count));
    }
    std::vector<RepairAction> poll(int ms, std::optional<std::uint32_t> next = std::nullopt) {
        return tracker.poll(assembler, next, trackerAt(ms));
    }
};

TEST(RepairTrackerTest, RetryIntervalFollowsTheRoundTrip) {
    RepairTracker tracker;
    struct Case {
        int roundTripMs;
        int expectedMicros;
    };
    // The expected values fit 1.25 round trips plus 15 ms, but no less than 40 ms: 30 ms gives
    // 37.5 + 15 = 52.5, while 20 ms lands exactly on the minimum.
    for (const Case c : {Case{0, 40'000}, Case{20, 40'000}, Case{30, 52'500}, Case{100, 140'000}}) {
        tracker.roundTrip = milliseconds(c.roundTripMs);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(tracker.retryInterval()),
                  std::chrono::microseconds(c.expectedMicros))
            << c.roundTripMs;
    }
}

TEST(RepairTrackerTest, AGapThatFillsWithinTheReorderWaitIsNotRequested) {
    TrackerHarness h;
    h.arrive(1, 0, 3, 0);
    h.arrive(1, 2, 3, 1);
    EXPECT_TRUE(h.poll(5).empty());
    h.arrive(1, 1, 3, 12);
    // The gap was first noticed at 5 ms, so it would have been requested at this poll had fragment
    // 1 not come at 12 ms.
    EXPECT_TRUE(h.poll(20).empty());
    EXPECT_TRUE(h.poll(60).empty());
}

TEST(RepairTrackerTest, AGapIsRequestedAfterTheReorderWaitThenRetriedThenGivenUp) {
    TrackerHarness h;
    h.tracker.roundTrip = milliseconds(20);
    h.arrive(1, 0, 3, 0);
    h.arrive(1, 2, 3, 0);
    EXPECT_TRUE(h.poll(0).empty());  // suspected now
    EXPECT_TRUE(h.poll(10).empty());
    // 15 ms after the poll that noticed the gap. With a 20 ms round trip the retries follow 40 ms
    // apart, at 55 and 95 ms.
    EXPECT_EQ(h.poll(15), std::vector{RepairAction::nack(1, Ranges{{1, 1}})});
    EXPECT_TRUE(h.poll(50).empty());
    EXPECT_EQ(h.poll(55), std::vector{RepairAction::nack(1, Ranges{{1, 1}})});
    EXPECT_EQ(h.poll(95), std::vector{RepairAction::nack(1, Ranges{{1, 1}})});
    // Third request sent; the next due retry gives the frame up (it is 0.135 s old, within the deadline).
    EXPECT_EQ(h.poll(135), std::vector{RepairAction::giveUp(1)});
    EXPECT_TRUE(h.poll(200).empty());
    // A late fragment must not bring a frame back once it has been given up.
    h.arrive(1, 2, 3, 210);
    EXPECT_TRUE(h.poll(300).empty());
}

TEST(RepairTrackerTest, ANonKeyframeIsGivenUpAtItsDeadline) {
    TrackerHarness h;
    h.tracker.roundTrip = milliseconds(200);  // retry interval 265 ms: the deadline comes first
    h.arrive(1, 0, 3, 0);
    h.arrive(1, 2, 3, 0);
    h.poll(0);
    // The next retry would fall at 15 + 265 = 280 ms, so only the frame's age can end it at 155
    // ms.
    EXPECT_EQ(h.poll(15).size(), 1U);
    EXPECT_TRUE(h.poll(150).empty());
    EXPECT_EQ(h.poll(155), std::vector{RepairAction::giveUp(1)});
}

TEST(RepairTrackerTest, AKeyframeGetsEightRequests) {
    TrackerHarness h;
    h.tracker.roundTrip = milliseconds(20);
    h.arrive(1, 0, 3, 0, true);
    h.arrive(1, 2, 3, 0, true);
    h.poll(0);
    int requests = 0;
    std::vector<RepairAction> last;
    // Requests go out at 15 ms and then every 40 ms, the eighth at 295 ms. The loop stops at the
    // first give-up so that `last` still holds it for the check below.
    for (int ms = 5; ms <= 2000; ms += 5) {
        last = h.poll(ms);
        if (!last.empty() && last.front().kind == RepairAction::Kind::giveUp) {
            break;
        }
        requests += static_cast<int>(last.size());
    }
    EXPECT_EQ(requests, 8);
    EXPECT_EQ(last, std::vector{RepairAction::giveUp(1)});
}

TEST(RepairTrackerTest, TheNewestFramesTailWaitsForTheTailTimeoutOrALaterFrame) {
    struct Case {
        const char* name;
        bool laterFrame;
        int firstNackMs;
    };
    // Fragments 0 and 1 of 4 arrive at 0 ms; the tail (2, 3) counts as missing from 50 ms, or from
    // the poll after a later frame was seen (at 20 ms), and is asked for 15 ms later.
    for (const Case c : {Case{"timeout", false, 65}, Case{"later frame", true, 35}}) {
        TrackerHarness h;
        h.tracker.configuration.deltaDeadline = std::chrono::seconds(1);
        h.arrive(1, 0, 4, 0);
        h.arrive(1, 1, 4, 0);
        int first = -1;
        for (int ms = 5; ms <= 200; ms += 5) {
            if (c.laterFrame && ms == 20) {
                h.arrive(2, 0, 1, 20);
            }
            const auto actions = h.poll(ms);
            for (const auto& a : actions) {
                if (a.kind == RepairAction::Kind::nack && a.frameNumber == 1 && first < 0) {
                    first = ms;
                    // A range is a first index and a length, so {2, 2} covers fragments 2 and 3.
                    EXPECT_EQ(a.ranges, (Ranges{{2, 2}})) << c.name;
                }
            }
        }
        EXPECT_EQ(first, c.firstNackMs) << c.name;
    }
}

TEST(RepairTrackerTest, AGapBelowTheHighestIndexIsRequestedWhileTheTailTimeoutRuns) {
    TrackerHarness h;
    h.arrive(1, 0, 3, 0);
    h.arrive(1, 2, 3, 0);
    h.poll(0);
    // The request comes at 15 ms, well before the 50 ms tail timeout, because fragment 2 already
    // proves that 1 was passed over.
    EXPECT_EQ(h.poll(15), std::vector{RepairAction::nack(1, Ranges{{1, 1}})});
}

TEST(RepairTrackerTest, AWhollyMissingFrameIsRequestedWhole) {
    TrackerHarness h;
    h.tracker.roundTrip = milliseconds(20);
    h.arrive(10, 0, 1, 0);
    h.arrive(12, 0, 1, 0);
    // Frame 11 has no fragments at all; it is noticed only because it is the awaited frame and 12
    // has been seen. The wait starts at this poll, hence the request at 20 ms.
    EXPECT_TRUE(h.poll(5, 11).empty());
    EXPECT_TRUE(h.poll(19, 11).empty());
    // A request with no ranges asks for the whole frame, as the fragment count is not known.
    EXPECT_EQ(h.poll(20, 11), std::vector{RepairAction::nack(11, {})});
    EXPECT_TRUE(h.poll(40, 11).empty());
    EXPECT_EQ(h.poll(60, 11), std::vector{RepairAction::nack(11, {})});
}

TEST(RepairTrackerTest, ANewerKeyframeRaisesTheFloorAndItsLossGivesUpTheAwaitedFrame) {
    TrackerHarness h;
    h.tracker.roundTrip = milliseconds(20);
    h.arrive(39, 0, 1, 0);
    h.arrive(40, 0, 3, 0);
    h.arrive(40, 2, 3, 0);  // frame 40 has a gap
    h.arrive(50, 0, 3, 0, true);
    h.arrive(50, 2, 3, 0, true);  // so has keyframe 50
    h.arrive(51, 0, 1, 0);
    h.poll(0, 40);
    const auto actions = h.poll(15, 40);
    // Only the keyframe is asked for: frames 40..49 are below the floor.
    EXPECT_EQ(actions, std::vector{RepairAction::nack(50, Ranges{{1, 1}})});
    h.tracker.configuration.keyframeDeadline = milliseconds(100);
    // The keyframe's retry is overdue as well, but at 101 ms its age is past the deadline and
    // giving up wins. Frame 40 goes in the same poll, since no keyframe is left to take its place.
    const auto lost = h.poll(101, 40);
    EXPECT_EQ(lost, (std::vector{RepairAction::giveUp(50), RepairAction::giveUp(40)}));
}

TEST(RepairTrackerTest, ANackCarriesAtMost128RangesAndTheRestFollowLater) {
    TrackerHarness h;
    h.tracker.configuration.deltaDeadline = std::chrono::seconds(1);
    const std::uint16_t count = 400;
    // Only even indices arrive, so the 200 odd ones from 1 to 399 are missing and no two of them
    // join into one range.
    for (std::uint16_t i = 0; i < count; i += 2) {
        h.arrive(1, i, count, 0);
    }
    // A later frame makes the tail, fragment 399, count as missing at once instead of after the
    // tail timeout.
    h.arrive(2, 0, 1, 0);
    h.poll(0);
    const auto first = h.poll(15);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].ranges.size(), 128U);
    EXPECT_EQ(first[0].ranges.front(), (protocol::FragmentRange{1, 1}));
    EXPECT_EQ(first[0].ranges.back(), (protocol::FragmentRange{255, 1}));
    // Only 5 ms later, far less than any retry interval: these are the 72 ranges left over, 257 to
    // 399, and not a repeat of the first 128.
    const auto second = h.poll(20);
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0].ranges.size(), 72U);
    EXPECT_EQ(second[0].ranges.front(), (protocol::FragmentRange{257, 1}));
    for (const auto& action : {first[0], second[0]}) {
        protocol::VideoNack{1, action.frameNumber, action.ranges}.validate();
    }
}

TEST(RepairTrackerTest, Ranges) {
    struct Case {
        std::vector<std::uint16_t> indices;
        Ranges expected;
    };
    // The largest count a 16-bit field can hold, giving indices 0 to 65,534 and a single range
    // whose length is still representable.
    std::vector<std::uint16_t> all(65'535);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
    const Case cases[] = {
        {{}, {}},
        {{2, 3, 4, 9}, {{2, 3}, {9, 1}}},
        {{0, 65'535}, {{0, 1}, {65'535, 1}}},
        {all, {{0, 65'535}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RepairTracker::ranges(c.indices), c.expected);
    }
}

TEST(RepairTrackerTest, PruningFollowsTheAwaitedFrameCompletionAndTheBound) {
    TrackerHarness h;
    h.arrive(5, 1, 2, 0);
    h.arrive(6, 0, 1, 0);  // completed at once
    h.arrive(7, 1, 2, 0);
    h.poll(1);
    EXPECT_EQ(h.tracker.trackedFrameCount(), 2);  // 5 and 7
    // Awaiting frame 6 means that 5 is no longer wanted, so it is dropped although it never
    // completed.
    h.poll(2, 6);
    EXPECT_EQ(h.tracker.trackedFrameCount(), 1);  // 7
    for (std::uint32_t n = 100; n < 300; ++n) {
        // No poll runs in this loop, so the bound of 64 has to be kept by `noteFragment` itself.
        h.tracker.noteFragment(n, false, trackerAt(3));
        EXPECT_LE(h.tracker.trackedFrameCount(), 64);
    }
}

}  // namespace
}  // namespace velmor::video
