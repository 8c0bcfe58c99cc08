/*
 * Checks the two sender-side pieces that deal with loss and backlog: a store of sent fragments
 * that can be claimed for repair, and a policy that decides whether a new frame may join those in
 * flight. In the store a fragment must first be marked as freshly sent, can then be claimed once,
 * and becomes claimable again after its repair has gone out. In the policy `enqueue` adds a frame
 * and `finished` removes it, and a refused frame generally leads to a request for a keyframe. Time
 * is passed in by the tests.
 */
#include <gtest/gtest.h>

#include "kit/video/retransmit_buffer.hpp"
#include "kit/video/send_queue_policy.hpp"

namespace velmor::video {
namespace {

using namespace std::chrono_literals;
const Instant bufferStart{std::chrono::seconds(100)};

std::vector<std::vector<std::uint8_t>> fragmentsOf(int count, std::size_t size = 10) {
  std::vector<std::vector<std::uint8_t>> out;
  // Each fragment is filled with its own index, so a test can tell from the first byte which one
  // it got back.
  for (int i = 0; i < count; ++i) out.emplace_back(size, static_cast<std::uint8_t>(i));
  return out;
}

void sendAll(RetransmitBuffer& buffer, std::uint32_t frame, int count) {
  for (int i = 0; i < count; ++i) buffer.freshSent(frame, i);
}

TEST(RetransmitBuffer, StoresBytesAndCountsFreshSends) {
  RetransmitBuffer buffer;
  buffer.store(3, fragmentsOf(3), false, bufferStart);
  EXPECT_EQ(buffer.storedByteCount(), 30);
  ASSERT_TRUE(buffer.fragment(3, 2));
  EXPECT_EQ((*buffer.fragment(3, 2))[0], 2);
  EXPECT_FALSE(buffer.fragment(3, 3));
  EXPECT_FALSE(buffer.fragment(4, 0));
  // The result is true only for the call that marks the last unsent fragment; repeats and indices
  // past the count give false and change nothing.
  EXPECT_FALSE(buffer.freshSent(3, 0));
  EXPECT_FALSE(buffer.freshSent(3, 0)) << "already marked";
  EXPECT_FALSE(buffer.freshSent(3, 9));
  EXPECT_FALSE(buffer.freshSent(3, 1));
  EXPECT_TRUE(buffer.freshSent(3, 2)) << "last unsent fragment";
  buffer.store(3, fragmentsOf(1, 5), true, bufferStart);
  EXPECT_EQ(buffer.storedByteCount(), 5) << "storing again replaces the entry";
  EXPECT_EQ(buffer.isKeyframe(3), true);
  buffer.remove(3);
  // Removing a frame that is already gone must not subtract its bytes a second time.
  buffer.remove(3);
  EXPECT_EQ(buffer.frameCount(), 0);
  EXPECT_EQ(buffer.storedByteCount(), 0);
}

TEST(RetransmitBuffer, ClaimsOnlySentFragmentsWithinRangesAndLimits) {
  RetransmitBuffer buffer;
  buffer.store(1, fragmentsOf(6), false, bufferStart);
  for (int i : {0, 1, 2, 4}) buffer.freshSent(1, i);
  using R = RetransmitBuffer::Range;
  struct Case {
    std::vector<R> ranges;
    std::vector<int> claimed;
  };
  // The cases share one buffer and run in order, so each claim leaves its fragments queued for the
  // next. Fragments 3 and 5 were never sent, which is why the final case, with no ranges and so
  // the whole frame, finds nothing left.
  const std::vector<Case> cases{
      {{R{3, 1}}, {}},                  // never sent fresh
      {{R{4, 10}}, {4}},                // cut at the count
      {{R{9, 2}}, {}},                  // starts past the count
      {{R{0, 2}, R{1, 2}}, {0, 1, 2}},  // overlap claimed once
      {{}, {}},                         // everything sent is already queued
  };
  for (const auto& c : cases) EXPECT_EQ(buffer.claimForRetransmission(1, c.ranges), c.claimed);
  EXPECT_TRUE(buffer.claimForRetransmission(9, {}).empty());
}

TEST(RetransmitBuffer, RepeatLimitsDifferForDeltaAndKeyframes) {
  RetransmitBuffer buffer;
  buffer.store(1, fragmentsOf(1), false, bufferStart);
  buffer.store(2, fragmentsOf(1), true, bufferStart);
  sendAll(buffer, 1, 1);
  sendAll(buffer, 2, 1);
  const RetransmitBuffer::Range first[] = {{0, 1}};
  auto claims = [&](std::uint32_t frame) {
    int n = 0;
    while (!buffer.claimForRetransmission(frame, first).empty()) {
      ++n;
      // Without this the fragment would stay queued and the second claim would come back empty,
      // giving 1 for both frames.
      buffer.retransmitted(frame, 0);
      // Ends the loop if the repeat limit should fail to hold.
      if (n > 50) break;
    }
    return n;
  };
  EXPECT_EQ(claims(1), 4);
  EXPECT_EQ(claims(2), 10);
}

TEST(RetransmitBuffer, QueuedRepairIsNotClaimedTwice) {
  RetransmitBuffer buffer;
  buffer.store(1, fragmentsOf(2), false, bufferStart);
  sendAll(buffer, 1, 2);
  EXPECT_EQ(buffer.claimForRetransmission(1, {}), (std::vector<int>{0, 1}));
  EXPECT_TRUE(buffer.claimForRetransmission(1, {}).empty());
  // Frees only fragment 1; fragment 0 stays queued and is left out of the next claim.
  buffer.retransmitted(1, 1);
  EXPECT_EQ(buffer.claimForRetransmission(1, {}), (std::vector<int>{1}));
}

TEST(RetransmitBuffer, EvictionKeepsBoundsButNeverTheNewestOrUnsent) {
  RetransmitBuffer buffer;
  for (std::uint32_t n = 0; n < 121; ++n) {
    buffer.store(n, fragmentsOf(1), false, bufferStart);
    sendAll(buffer, n, 1);
  }
  buffer.evict(bufferStart);
  EXPECT_EQ(buffer.frameCount(), 120);
  // The result is an optional, so these checks ask whether the frame is still stored. Frame 1
  // passes although it was stored as a delta frame.
  EXPECT_FALSE(buffer.isKeyframe(0));
  EXPECT_TRUE(buffer.isKeyframe(1));

  RetransmitBuffer aged;
  aged.store(1, fragmentsOf(2), false, bufferStart);  // one fragment never sent
  aged.freshSent(1, 0);
  aged.store(2, fragmentsOf(1), false, bufferStart);
  sendAll(aged, 2, 1);
  aged.store(3, fragmentsOf(1), false, bufferStart);
  sendAll(aged, 3, 1);
  aged.evict(bufferStart + 3s);
  EXPECT_EQ(aged.frameCount(), 3) << "3 s old is still within the age limit";
  aged.evict(bufferStart + 3s + 1us);
  // Eviction has to step over frame 1 to reach frame 2; it cannot stop at the first entry it must
  // keep.
  EXPECT_TRUE(aged.isKeyframe(1)) << "unsent fragments keep an old entry";
  EXPECT_FALSE(aged.isKeyframe(2));
  EXPECT_TRUE(aged.isKeyframe(3)) << "the newest stays";

  // The limits are frames, bytes, age, and repeats for delta frames and keyframes. Three frames of
  // 10 bytes exceed 25, and dropping the oldest leaves 20.
  RetransmitBuffer bytes(RetransmitBuffer::Limits{120, 25, std::chrono::seconds(3), 4, 10});
  for (std::uint32_t n = 0; n < 3; ++n) {
    bytes.store(n, fragmentsOf(1), false, bufferStart);
    sendAll(bytes, n, 1);
  }
  bytes.evict(bufferStart);
  EXPECT_EQ(bytes.storedByteCount(), 20);
  EXPECT_FALSE(bytes.isKeyframe(0));
}

TEST(RetransmitBuffer, DefaultBoundsHoldUnderLoad) {
  RetransmitBuffer buffer;
  Instant now = bufferStart;
  for (std::uint32_t n = 0; n < 1000; ++n) {
    // Each frame takes 60 * 1166 = 69,960 bytes, so 119 frames fit into 8 MiB and the 120th would
    // pass it by 6,592. Here the byte bound is reached just before the frame bound, and at 16 ms a
    // frame the age limit never comes into play.
    buffer.store(n, fragmentsOf(60, 1166), n % 100 == 0, now);
    sendAll(buffer, n, 60);
    buffer.evict(now);
    ASSERT_LE(buffer.frameCount(), 120);
    ASSERT_LE(buffer.storedByteCount(), 8 * 1024 * 1024);
    now += 16ms;
  }
  EXPECT_GT(buffer.frameCount(), 100);
}

// The end is exclusive: `range(1, 13)` is 1 to 12.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t n = from; n < to; ++n) v.push_back(n);
  return v;
}

TEST(SendQueuePolicy, NoDeltaFrameBeforeAKeyframe) {
  SendQueuePolicy policy;
  EXPECT_TRUE(policy.needsKeyframe());
  // A decision holds whether to send, which frames to cancel, and whether to ask for a keyframe.
  for (std::uint32_t n = 0; n < 3; ++n) EXPECT_EQ(policy.enqueue(n, false, bufferStart), (SendQueuePolicy::Decision{false, {}, true}));
  EXPECT_TRUE(policy.enqueue(3, true, bufferStart).shouldSend);
  EXPECT_FALSE(policy.needsKeyframe());
  EXPECT_TRUE(policy.enqueue(4, false, bufferStart).shouldSend);
}

TEST(SendQueuePolicy, KeyframeInFlightRefusesAnotherAndAsksAfterwards) {
  SendQueuePolicy policy;
  ASSERT_TRUE(policy.enqueue(1, true, bufferStart).shouldSend);
  EXPECT_EQ(policy.enqueue(2, true, bufferStart), (SendQueuePolicy::Decision{false, {}, false}));
  // Refused because keyframe 2 was turned away; a delta frame straight after an accepted keyframe
  // is sent even while that is in flight. No keyframe is asked for until frame 1 has finished.
  EXPECT_EQ(policy.enqueue(3, false, bufferStart), (SendQueuePolicy::Decision{false, {}, false}));
  EXPECT_FALSE(policy.needsKeyframe());
  // An unknown frame number is ignored.
  policy.finished(99);
  EXPECT_EQ(policy.inFlightFrameNumbers(), (std::vector<std::uint32_t>{1}));
  policy.finished(1);
  EXPECT_TRUE(policy.needsKeyframe());
}

TEST(SendQueuePolicy, KeyframeCancelsEverythingInFlight) {
  SendQueuePolicy policy;
  ASSERT_TRUE(policy.enqueue(0, true, bufferStart).shouldSend);
  // With frame 0 still in flight, keyframe 13 would be refused instead of replacing the backlog.
  policy.finished(0);
  for (std::uint32_t n = 1; n <= 12; ++n) ASSERT_TRUE(policy.enqueue(n, false, bufferStart).shouldSend);
  EXPECT_EQ(policy.enqueue(13, true, bufferStart), (SendQueuePolicy::Decision{true, range(1, 13), false}));
  EXPECT_EQ(policy.inFlightFrameNumbers(), (std::vector<std::uint32_t>{13}));
}

TEST(SendQueuePolicy, KeyframeInFlightToleratesAgeButNotTheAbsoluteLimit) {
  SendQueuePolicy policy;
  ASSERT_TRUE(policy.enqueue(0, true, bufferStart).shouldSend);
  for (std::uint32_t n = 1; n < 240; ++n) ASSERT_TRUE(policy.enqueue(n, false, bufferStart + 10s).shouldSend) << n;
  // Frames 0 to 239 make 240 in flight, which is the absolute limit. The delta frames are
  // cancelled but the keyframe stays, so the request for a new one waits until it finishes.
  const auto decision = policy.enqueue(240, false, bufferStart + 10s);
  EXPECT_EQ(decision, (SendQueuePolicy::Decision{false, range(1, 240), false}));
  EXPECT_EQ(policy.inFlightFrameNumbers(), (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(policy.needsKeyframe());
  policy.finished(0);
  EXPECT_TRUE(policy.needsKeyframe());
}

TEST(SendQueuePolicy, GrowthBeyondTheStandingBacklogIsStale) {
  // A standing backlog of 5 frames aged 40 ms tolerates up to 34 in flight and 190 ms.
  auto primed = [] {
    SendQueuePolicy policy;
    // Fatal assertions return without a value and cannot be used in a lambda that returns a
    // policy, hence the non-fatal ones here.
    EXPECT_TRUE(policy.enqueue(0, true, bufferStart).shouldSend);
    for (std::uint32_t n = 1; n <= 5; ++n) EXPECT_TRUE(policy.enqueue(n, false, bufferStart).shouldSend);
    policy.finished(0);
    EXPECT_TRUE(policy.enqueue(6, false, bufferStart + 40ms).shouldSend);  // allowance (40 ms, 5 frames)
    return policy;
  };
  {
    SendQueuePolicy policy = primed();
    // At frame 35 the frames 1 to 34 are in flight, exactly the 34 tolerated.
    for (std::uint32_t n = 7; n <= 35; ++n) ASSERT_TRUE(policy.enqueue(n, false, bufferStart + 40ms).shouldSend) << n;
    const auto d = policy.enqueue(36, false, bufferStart + 40ms);  // 35 in flight
    EXPECT_FALSE(d.shouldSend);
    EXPECT_TRUE(d.needsKeyframe);
    EXPECT_EQ(d.cancel, range(1, 36));
  }
  {
    SendQueuePolicy policy = primed();
    // Frame 1, queued at the start, is the oldest and exactly 190 ms old here; one microsecond
    // more makes the backlog stale.
    EXPECT_TRUE(policy.enqueue(7, false, bufferStart + 190ms).shouldSend);
    EXPECT_FALSE(policy.enqueue(8, false, bufferStart + 190ms + 1us).shouldSend);
    EXPECT_TRUE(policy.needsKeyframe());
    EXPECT_FALSE(policy.enqueue(9, false, bufferStart + 191ms).shouldSend) << "refused until a keyframe";
  }
}

}  // namespace
}  // namespace velmor::video
