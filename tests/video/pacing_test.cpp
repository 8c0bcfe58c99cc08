/*
 * Checks when datagrams may leave and in which order. The pacer is a token bucket counted in
 * bytes: time refills it at the configured rate up to the burst size, and each accepted datagram
 * takes its size out. The queues decide which fragment is offered first. The two are tested
 * separately, with times passed in by the caller and rates chosen so that most waits come out as
 * whole microseconds.
 */
#include <gtest/gtest.h>

#include "kit/video/fragment_queues.hpp"
#include "kit/video/token_bucket_pacer.hpp"

namespace velmor::video {
namespace {

using namespace std::chrono_literals;
// Well above the clock's zero, so a test can also pass an earlier time.
const Instant pacerStart{std::chrono::seconds(100)};

TEST(TokenBucketPacer, BucketSizeFollowsRateWithTwoDatagramFloor) {
  struct Case {
    std::int64_t bitsPerSecond;
    std::int64_t burstBytes;
  };
  // The burst is rate x 10 ms / 8: 8,000,000 bit/s gives 10,000 bytes. At 1,000,000 bit/s it would
  // be 1,250, so the floor of 2,400 applies.
  for (const Case c : {Case{8'000'000, 10'000}, Case{1'000'000, 2'400}, Case{0, 2'400}, Case{25'000'000, 31'250}}) {
    TokenBucketPacer pacer(c.bitsPerSecond, 10ms, 2'400, pacerStart);
    EXPECT_EQ(pacer.burstBytes(), c.burstBytes) << c.bitsPerSecond;
    EXPECT_EQ(pacer.tokens(), static_cast<double>(c.burstBytes)) << "starts full";
  }
}

TEST(TokenBucketPacer, ShortBucketWaitsForTheMissingTokens) {
  TokenBucketPacer pacer(1'000'000, 10ms, 2'400, pacerStart);
  ASSERT_TRUE(pacer.consume(2'000, pacerStart));
  EXPECT_EQ(pacer.tokens(), 400.0);
  // 1,000,000 bit/s is 0.125 bytes per microsecond, so the missing 800 bytes take 6,400 us.
  EXPECT_EQ(pacer.delay(1'200, pacerStart), 6'400us);
  EXPECT_FALSE(pacer.consume(1'200, pacerStart));
  EXPECT_EQ(pacer.tokens(), 400.0) << "a refused consume changes nothing";
  EXPECT_EQ(pacer.delay(1'200, pacerStart + 6'400us), 0us);
  EXPECT_TRUE(pacer.consume(1'200, pacerStart + 6'400us));
  EXPECT_NEAR(pacer.tokens(), 0.0, 1e-6);
}

TEST(TokenBucketPacer, ConsumeNeedsOnlyOneBurstForAnOversizedDatagram) {
  TokenBucketPacer pacer(1'000'000, 10ms, 2'400, pacerStart);
  // A datagram larger than the bucket could never gather enough tokens, so a full bucket is
  // enough. The count goes to 2,400 - 3,000 = -600, and later refills pay that back first.
  EXPECT_TRUE(pacer.consume(3'000, pacerStart));
  EXPECT_EQ(pacer.tokens(), -600.0);
  TokenBucketPacer exact(100'000, 10ms, 1'200, pacerStart);
  EXPECT_TRUE(exact.consume(1'200, pacerStart));
  EXPECT_EQ(exact.tokens(), 0.0);
}

TEST(TokenBucketPacer, TinyWaitRoundsUpToOneMicrosecond) {
  TokenBucketPacer pacer(8'000'000, 10ms, 2'400, pacerStart);
  ASSERT_TRUE(pacer.consume(10'000, pacerStart));
  // 1 byte at 8 Mbit/s takes 1 us; 0.1 byte short is 0.1 us.
  ASSERT_TRUE(pacer.consume(0, pacerStart + 1us));  // refill to 1 token
  EXPECT_EQ(pacer.delay(1, pacerStart + 1us), 0us);
  // The time is unchanged, so the one token stays and only the refill speed differs.
  pacer.setRate(80'000'000, pacerStart + 1us);       // 1 byte = 0.1 us
  EXPECT_TRUE(pacer.consume(2, pacerStart + 1us) == false);
  EXPECT_EQ(pacer.delay(2, pacerStart + 1us), 1us);
}

TEST(TokenBucketPacer, TimeStandingStillOrRunningBackRefillsNothing) {
  TokenBucketPacer pacer(1'000'000, 10ms, 2'400, pacerStart);
  ASSERT_TRUE(pacer.consume(2'400, pacerStart));
  EXPECT_EQ(pacer.delay(1'200, pacerStart - 1s), 9'600us);
  EXPECT_EQ(pacer.tokens(), 0.0);
  // 4,800 us refill 600 bytes and leave 600 missing. If the earlier time had become the new
  // reference, more than a second would have been refilled and the wait would be zero.
  EXPECT_EQ(pacer.delay(1'200, pacerStart + 4'800us), 4'800us);
}

TEST(TokenBucketPacer, LowerRateCutsTokensToTheNewBurst) {
  TokenBucketPacer pacer(8'000'000, 10ms, 2'400, pacerStart);
  pacer.setRate(1'000'000, pacerStart);
  EXPECT_EQ(pacer.burstBytes(), 2'400);
  EXPECT_EQ(pacer.tokens(), 2'400.0);
  pacer.setRate(8'000'000, pacerStart);
  EXPECT_EQ(pacer.tokens(), 2'400.0) << "a higher rate does not add tokens by itself";
}

TEST(TokenBucketPacer, BurstFollowsItsLengthUpToTheCap) {
  TokenBucketPacer pacer(100'000'000, 10ms, 2'400, pacerStart, 98'304);  // 10 ms would be 125,000 bytes
  EXPECT_EQ(pacer.burstBytes(), 98'304);
  EXPECT_EQ(pacer.tokens(), 98'304.0);
  pacer.setBurst(1ms, pacerStart);
  EXPECT_EQ(pacer.burstBytes(), 12'500);
  EXPECT_EQ(pacer.tokens(), 12'500.0) << "cut to the shorter burst";
  // 20 ms would be 250,000 bytes, so the cap decides again.
  pacer.setBurst(20ms, pacerStart);
  EXPECT_EQ(pacer.burstBytes(), 98'304);
  EXPECT_EQ(pacer.tokens(), 12'500.0) << "a longer burst adds no tokens by itself";
  EXPECT_EQ(TokenBucketPacer(100'000'000, 10ms, 2'400, pacerStart).burstBytes(), 125'000) << "no cap";
  EXPECT_EQ(TokenBucketPacer(1'000'000, 10ms, 2'400, pacerStart, 1'000).burstBytes(), 2'400) << "the floor wins";
}

TEST(FragmentQueues, ServesRepairsAndKeyframesFirst) {
  FragmentQueues queues;
  queues.appendFresh(7, 2, false);
  queues.appendRetransmissions(5, {3, 1}, false);
  queues.appendFresh(8, 1, true);
  queues.appendRetransmissions(4, {0}, true);
  EXPECT_EQ(queues.count(), 6u);
  using Item = FragmentQueues::Item;
  // Keyframe repairs come first, then fresh keyframe fragments, then other repairs, then other
  // fresh fragments. Within a list the order of appending holds, so index 3 stays ahead of 1.
  const std::vector<Item> expected{{4, 0, true, true}, {8, 0, true, false}, {5, 3, false, true},
                                   {5, 1, false, true}, {7, 0, false, false}, {7, 1, false, false}};
  for (const Item& item : expected) {
    ASSERT_EQ(queues.first(), item);
    queues.removeFirst();
  }
  EXPECT_EQ(queues.count(), 0u);
  EXPECT_FALSE(queues.first());
  // Removing from empty queues must be harmless and must not disturb the append that follows.
  queues.removeFirst();
  queues.appendFresh(9, 1, false);
  EXPECT_EQ(queues.first(), (Item{9, 0, false, false})) << "a drained list is usable again";
}

}  // namespace
}  // namespace velmor::video
