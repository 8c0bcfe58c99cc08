/*
 * Checks the two time readings that the reach code passes around, and the token bucket that limits
 * rates with them. Readings are plain millisecond values, so the tests write them as literals; one
 * test reads the real clocks. A bucket keeps its tokens and the time of its last refill, and take
 * refills before it spends.
 */
#include "kit/reach/reach_now.hpp"

#include <gtest/gtest.h>

#include "kit/support/clocks.hpp"

using velmor::reach::ReachBucket;
using velmor::reach::ReachNow;

TEST(ReachNow, DayAndMinuteFollowTheWallClock) {
    struct Case {
        std::uint64_t wall;
        std::uint32_t day;
        std::uint32_t minute;
    };
    // The minute counts from the epoch, not from midnight: the first one of day 1 is 1440.
    for (const Case c : {Case{0, 0, 0}, Case{59'999, 0, 0}, Case{60'000, 0, 1}, Case{86'399'999, 0, 1439},
                         Case{86'400'000, 1, 1440}}) {
        const ReachNow now{c.wall, 5};
        EXPECT_EQ(now.day(), c.day) << c.wall;
        EXPECT_EQ(now.minute(), c.minute) << c.wall;
    }
}

TEST(ReachNow, AdvancingMovesBothReadingsAlike) {
    const ReachNow now{1'000, 7};
    EXPECT_EQ(now.advanced(1000), (ReachNow{2'000, 1'007}));
}

TEST(ReachNow, CurrentReadsTheSystemClockAndTheClockThatCountsThroughSleep) {
    const auto awake = ReachNow::awakeMillis();
    const auto now = ReachNow::current();
    const auto after = velmor::support::ContinuousClock::now().time_since_epoch();
    EXPECT_GT(now.wallMillis, 1'600'000'000'000ULL);
    // Read after now was taken, so it can't be the smaller one.
    EXPECT_LE(now.uptimeMillis, static_cast<std::uint64_t>(after.count() / 1'000'000));
    // Time asleep is the difference of the two monotonic clocks, never negative.
    EXPECT_GE(ReachNow::continuousMillis(), awake);
}

TEST(ReachBucket, GrantsItsBurstThenRefillsContinuously) {
    // 20 tokens a second is one per 50 ms: 49 ms give 0.98, and the last millisecond completes the
    // token.
    auto bucket = ReachBucket::full(20, 40);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(bucket.take(1'000)) << i;
    EXPECT_FALSE(bucket.take(1'000));
    EXPECT_FALSE(bucket.take(1'049));  // 0.98 of a token
    EXPECT_TRUE(bucket.take(1'050));   // the refused take kept its fraction
    EXPECT_FALSE(bucket.take(1'050));
}

TEST(ReachBucket, AClockThatWentBackNeitherRefillsNorMovesLast) {
    ReachBucket bucket{1, 10, 1.5, 5'000};
    EXPECT_TRUE(bucket.take(4'000));
    EXPECT_EQ(bucket.last, 5'000u);
    EXPECT_DOUBLE_EQ(bucket.tokens, 0.5);
    // Had last moved back to 4'000, these 500 ms would have added 0.5 and completed a token.
    EXPECT_FALSE(bucket.take(4'500));
    EXPECT_DOUBLE_EQ(bucket.tokens, 0.5);
}

TEST(ReachBucket, FirstUseOnlySetsTheTimeAndTokensNeverExceedTheBurst) {
    auto bucket = ReachBucket::full(0.5, 10);
    EXPECT_TRUE(bucket.take(100));
    EXPECT_EQ(bucket.last, 100u);
    EXPECT_DOUBLE_EQ(bucket.tokens, 9);
    // Nearly 1'000 s at 0.5 a second would add about 500 tokens; the burst of 10 caps them.
    bucket.refill(1'000'000);
    EXPECT_DOUBLE_EQ(bucket.tokens, 10);
}
