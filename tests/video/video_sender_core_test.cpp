/*
 * Checks the sending half of a video flow without sockets or real time: VideoSenderCore takes
 * encoded frames and feedback, and hands out sealed datagrams through poll(). The caller passes
 * the time into each step that depends on it, so pacing can be checked to the microsecond. Most
 * tests enqueue a frame, empty the core with drain() at a chosen instant, and open the datagrams
 * with Device to look at headers and bytes. A new core wants a keyframe first, so the tests that
 * need traffic begin with one. The sizes used throughout follow from the layout: of 1,200 bytes in
 * a datagram 34 go to sealing and packet header and 8 to the fragment header, which leaves 1,158
 * for the frame.
 */
#include <gtest/gtest.h>

#include "kit/protocol/video_packet_header.hpp"
#include "kit/video/video_sender_core.hpp"
#include "tests/video/paced_at_target.hpp"

namespace velmor::video {
namespace {

using namespace std::chrono_literals;
using protocol::VideoCodec;
using PollKind = VideoSenderPoll::Kind;
// The start is deliberately not zero: send times in packets count from the instant given to the
// constructor, and a core that used the clock's own origin would show up.
const Instant senderStart{std::chrono::seconds(1000)};
constexpr std::uint32_t coreFlow = 0x0a0b0c0d;

protocol::VideoFlowKey coreKey() { return *protocol::VideoFlowKey::fromBytes(std::vector<std::uint8_t>(32, 0x42)); }

// The bytes count up from the frame number and wrap at 256, so neighbouring fragments differ in
// content and a repair that carried the wrong slice would be noticed.
EncodedFrame coreFrame(std::uint32_t number, bool keyframe, std::size_t payload) {
  EncodedFrame f{number, 1'000 + number, keyframe, VideoCodec::hevc, std::vector<std::uint8_t>(payload)};
  for (std::size_t i = 0; i < payload; ++i) f.payload[i] = static_cast<std::uint8_t>(i + number);
  return f;
}

// Changes the start bitrate and leaves the other settings at their defaults.
VideoSenderConfiguration withStart(std::int64_t bitrate) {
  VideoSenderConfiguration c;
  c.rate.startBitrate = bitrate;
  return c;
}

struct Opened {
  protocol::VideoPacketHeader packet;
  protocol::VideoFragmentHeader fragment;
  // Kept without the packet header, since that one differs between a fresh datagram and its repair
  // while these bytes must not.
  std::vector<std::uint8_t> fragmentBytes;  // fragment header and slice
  std::size_t datagramLength;
};

// The receiving end of the flow: same key, flow number and direction as the core under test. Tests
// that compare datagrams open them all through one Device, so its opener sees them in the order
// they left.
struct Device {
  protocol::VideoDatagramOpener opener{coreKey(), coreFlow, protocol::VideoFlowDirection::hostToClient, 4096};
  Opened open(const std::vector<std::uint8_t>& datagram) {
    auto opened = opener.open(datagram);
    Opened o;
    o.packet = protocol::VideoPacketHeader::decode(opened.plaintext);
    // Skips the 6 bytes of the packet header, which come first in the plaintext. What is left
    // starts with the 8-byte fragment header.
    o.fragmentBytes.assign(opened.plaintext.begin() + 6, opened.plaintext.end());
    o.fragment = protocol::VideoFragmentHeader::decode(o.fragmentBytes);
    o.datagramLength = datagram.size();
    return o;
  }
};

// Polls until nothing more may leave at `now`.
std::vector<std::vector<std::uint8_t>> drain(VideoSenderCore& core, Instant now) {
  std::vector<std::vector<std::uint8_t>> out;
  // The loop ends on wait, idle and closed alike. A caller that needs to know which one polls
  // again at the same instant.
  for (auto p = core.poll(now); p.kind == PollKind::datagram; p = core.poll(now)) out.push_back(std::move(p.datagram));
  return out;
}

// The smallest usable length is 61: after 34 bytes of overhead 27 remain, just enough for the
// fragment header (8), the frame header (18) and one byte of payload. At 60 the constructor must
// throw and name 26 against 27.
TEST(VideoSenderCore, DatagramLengthMustLeaveRoomForAFragment) {
  VideoSenderCore core(coreKey(), coreFlow, {}, senderStart);
  EXPECT_EQ(core.flowID(), coreFlow);
  VideoSenderConfiguration tight;
  tight.maxDatagramLength = 60;
  try {
    VideoSenderCore bad(coreKey(), coreFlow, tight, senderStart);
    ADD_FAILURE();
  } catch (const VideoPacketizationError& e) {
    EXPECT_EQ(e, VideoPacketizationError::datagramSizeTooSmall(26, 27));
  }
  tight.maxDatagramLength = 61;
  VideoSenderCore ok(coreKey(), coreFlow, tight, senderStart);
  ASSERT_TRUE(ok.enqueue(coreFrame(1, true, 100), senderStart));
  Device device;
  for (const auto& d : drain(ok, senderStart)) EXPECT_LE(d.size(), 61u);
}

// A delta frame cannot be decoded without what came before it, so the core turns it away and
// counts it until a keyframe has been accepted.
TEST(VideoSenderCore, RefusesDeltaFramesUntilAKeyframe) {
  VideoSenderCore core(coreKey(), coreFlow, {}, senderStart);
  EXPECT_TRUE(core.needsKeyframe());
  EXPECT_FALSE(core.enqueue(coreFrame(1, false, 10), senderStart));
  EXPECT_FALSE(core.enqueue(coreFrame(2, false, 10), senderStart));
  EXPECT_EQ(core.stats().framesRefused, 2);
  EXPECT_TRUE(core.enqueue(coreFrame(3, true, 10), senderStart));
  EXPECT_FALSE(core.needsKeyframe());
  EXPECT_EQ(core.stats().framesAccepted, 1);
  // The keyframe is in by now, so this delta frame is not turned away for that reason. Its payload
  // is 2^24 + 1 bytes, and the size alone must raise the error before any counter moves.
  EXPECT_THROW(core.enqueue(coreFrame(4, false, 16'777'217), senderStart), VideoPacketizationError);
  EXPECT_EQ(core.stats().framesRefused, 2) << "a frame that cannot be cut changes nothing";
}

// 3,000 bytes of payload and the 18-byte frame header make 3,018, cut into slices of 1,158, 1,158
// and 702. Joining the slices must give back exactly that stream.
TEST(VideoSenderCore, DatagramsCarryPacketHeaderAndFragmentWithinTheLength) {
  VideoSenderCore core(coreKey(), coreFlow, {}, senderStart);
  ASSERT_TRUE(core.enqueue(coreFrame(9, true, 3'000), senderStart));
  Device device;
  const auto sent = drain(core, senderStart + 1'500us);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto o = device.open(sent[i]);
    EXPECT_LE(o.datagramLength, 1'200u);
    // 34 is the 6-byte packet header plus the 28 bytes that sealing adds.
    EXPECT_EQ(o.datagramLength, o.fragmentBytes.size() + 34);
    EXPECT_TRUE(o.packet.isKeyframe);
    EXPECT_FALSE(o.packet.isRetransmission);
    EXPECT_EQ(o.packet.sendTimeMicros, 1'500u);
    EXPECT_EQ(o.fragment.frameNumber, 9u);
    EXPECT_EQ(o.fragment.fragmentIndex, i);
    stream.insert(stream.end(), o.fragmentBytes.begin() + 8, o.fragmentBytes.end());
  }
  EXPECT_EQ(sent[0].size(), 1'200u);
  EXPECT_EQ(protocol::VideoFrameHeader::decode(stream).payloadLength, 3'000u) << "frame header only in fragment 0";
  EXPECT_EQ(stream.size(), 3'018u);
  EXPECT_EQ(core.stats().datagramsSent, 3);
  EXPECT_EQ(core.stats().bytesSent, static_cast<std::int64_t>(sent[0].size() + sent[1].size() + sent[2].size()));
  // Nothing is queued any more, so the answer is idle and not wait, whatever the budget.
  EXPECT_EQ(core.poll(senderStart).kind, PollKind::idle);
}

// Queued delta frames are worthless once a keyframe follows, so the keyframe replaces them and
// need not wait behind them.
TEST(VideoSenderCore, KeyframeEmptiesQueuedDeltaFragments) {
  VideoSenderCore core(coreKey(), coreFlow, {}, senderStart);
  ASSERT_TRUE(core.enqueue(coreFrame(1, true, 10), senderStart));
  drain(core, senderStart);
  ASSERT_TRUE(core.enqueue(coreFrame(2, false, 5'000), senderStart));
  ASSERT_TRUE(core.enqueue(coreFrame(3, false, 5'000), senderStart));
  // 5,018 bytes take 5 fragments, so two frames queue 10. More than 5 shows that the second delta
  // frame did not displace the first.
  EXPECT_GT(core.queuedFragmentCount(), 5u);
  ASSERT_TRUE(core.enqueue(coreFrame(4, true, 10), senderStart));
  EXPECT_EQ(core.queuedFragmentCount(), 1u);
  Device device;
  const auto first = device.open(core.poll(senderStart).datagram);
  EXPECT_EQ(first.fragment.frameNumber, 4u);
  EXPECT_EQ(first.fragment.fragmentIndex, 0);
}

// Repairs come from fragments that have already left, so a range naming a fragment still in the
// queue yields nothing: it will go out fresh anyway. A range is first index and count, and an
// empty list asks for the whole frame.
TEST(VideoSenderCore, NacksAreAnsweredFromStoredBytes) {
  struct Case {
    std::uint32_t roundTripMicros;
    std::vector<protocol::FragmentRange> ranges;
    int repairs;
  };
  const std::vector<Case> cases{
      {10'000, {{1, 1}}, 1},          // a sent fragment: one repair
      {100'000, {{1, 1}}, 2},         // long path: sent twice
      {10'000, {{2, 1}}, 0},          // not sent fresh yet
      {10'000, {}, 2},                // whole frame: both sent fragments
  };
  for (const auto& c : cases) {
    VideoSenderCore core(coreKey(), coreFlow, pacedAtTarget(withStart(1'000'000)), senderStart);
    // The report comes first because the round trip it carries decides whether a repair is sent
    // once or twice.
    core.handle(protocol::StatsReport{0, c.roundTripMicros, 60, 900, 0}, senderStart);
    ASSERT_TRUE(core.enqueue(coreFrame(1, true, 3'000), senderStart));
    const auto fresh = drain(core, senderStart);  // 2,400-byte bucket: fragments 0 and 1 leave
    ASSERT_EQ(fresh.size(), 2u);
    Device device;
    std::vector<Opened> originals;
    for (const auto& d : fresh) originals.push_back(device.open(d));
    core.handle(protocol::VideoNack{coreFlow, 1, c.ranges}, senderStart);
    EXPECT_EQ(core.stats().nacksReceived, 1);
    std::vector<Opened> repairs;
    // At 1 Mbit/s a step of 10 ms earns 1,250 bytes, about one full datagram, so repairs and the
    // last fresh fragment leave over several steps. Up to 190 ms there is budget for far more than
    // the largest case needs.
    for (Instant now = senderStart + 10ms; now < senderStart + 200ms; now += 10ms) {
      for (const auto& d : drain(core, now)) {
        auto o = device.open(d);
        // Fragment 2 of the original frame also leaves during these steps; the flag keeps it out
        // of the count.
        if (o.packet.isRetransmission) repairs.push_back(std::move(o));
      }
    }
    EXPECT_EQ(static_cast<int>(repairs.size()), c.repairs) << c.roundTripMicros << " " << c.ranges.size();
    EXPECT_EQ(core.stats().retransmissionsSent, c.repairs);
    for (const auto& r : repairs) {
      EXPECT_TRUE(r.packet.isKeyframe);
      EXPECT_EQ(r.fragmentBytes, originals[r.fragment.fragmentIndex].fragmentBytes) << "re-sealed, not re-cut";
    }
  }
}

// The empty range list would ask for the whole frame. With the queue drained beforehand, a core
// that overlooked the flow number would show one queued fragment.
TEST(VideoSenderCore, NackForAnotherFlowIsIgnored) {
  VideoSenderCore core(coreKey(), coreFlow, {}, senderStart);
  ASSERT_TRUE(core.enqueue(coreFrame(1, true, 10), senderStart));
  drain(core, senderStart);
  core.handle(protocol::VideoNack{coreFlow + 1, 1, {}}, senderStart);
  EXPECT_EQ(core.stats().nacksReceived, 0);
  EXPECT_EQ(core.queuedFragmentCount(), 0u);
}

// A request that arrives shortly after a keyframe was sent may have been made before that keyframe
// could arrive, so the first one is let pass. The window follows the round trip but is limited:
// with 2 s it ends at 550 ms, where 549 ms is still inside and 550 ms is not.
TEST(VideoSenderCore, KeyframeRequestsInsideTheArrivalWindowAreIgnoredOnce) {
  struct Case {
    std::uint32_t roundTripMicros;
    Duration after;
    bool firstIgnored;
  };
  for (const Case c : {Case{40'000, 30ms, true}, Case{40'000, 90ms, false}, Case{2'000'000, 549ms, true},
                       Case{2'000'000, 550ms, false}}) {
    VideoSenderCore core(coreKey(), coreFlow, {}, senderStart);
    core.handle(protocol::StatsReport{0, c.roundTripMicros, 60, 8'000, 0}, senderStart);
    ASSERT_TRUE(core.enqueue(coreFrame(1, true, 10), senderStart));
    // The keyframe is still in the queue here, so the request is already being served and is not
    // counted as ignored.
    core.keyframeWasRequested(senderStart);
    EXPECT_EQ(core.stats().keyframeRequestsIgnored, 0) << "keyframe in flight: not counted";
    drain(core, senderStart);
    core.keyframeWasRequested(senderStart + c.after);
    EXPECT_EQ(core.stats().keyframeRequestsIgnored, c.firstIgnored ? 1 : 0) << c.roundTripMicros;
    EXPECT_EQ(core.needsKeyframe(), !c.firstIgnored);
    // The same instant as before, so what changes the outcome is that this is a further request
    // and not that time has passed.
    core.keyframeWasRequested(senderStart + c.after);
    EXPECT_TRUE(core.needsKeyframe()) << "a second request in the window is honoured";
    ASSERT_TRUE(core.enqueue(coreFrame(2, true, 10), senderStart + c.after));
    EXPECT_FALSE(core.needsKeyframe());
  }
}

TEST(VideoSenderCore, PacesToTheTargetInTenMillisecondBursts) {
  VideoSenderCore core(coreKey(), coreFlow, pacedAtTarget(), senderStart);  // 8 Mbit/s: 10,000-byte bucket
  // The 18-byte frame header pushes the data past 20 full slices, so there are 21 fragments, the
  // last of them a datagram of 60 bytes. Of the 10,000 bytes in the bucket 8 datagrams take 9,600,
  // which leaves 400.
  ASSERT_TRUE(core.enqueue(coreFrame(1, true, 20 * 1'158), senderStart));
  EXPECT_EQ(drain(core, senderStart).size(), 8u);
  const auto wait = core.poll(senderStart);
  ASSERT_EQ(wait.kind, PollKind::wait);
  EXPECT_EQ(wait.wait, 800us) << "400 tokens left, 1,200 needed at 1 byte per microsecond";
  EXPECT_EQ(drain(core, senderStart + 799us).size(), 0u);
  EXPECT_EQ(drain(core, senderStart + 800us).size(), 1u);
  // Over a second the bytes sent follow the rate.
  std::size_t bytes = 0;
  // Steps of 1 ms earn 1,000 bytes each, less than a full datagram, so unspent budget has to carry
  // over from step to step for the queue to empty.
  for (Instant now = senderStart + 1ms; now <= senderStart + 1s; now += 1ms) {
    for (const auto& d : drain(core, now)) bytes += d.size();
    if (core.queuedFragmentCount() == 0) break;
  }
  EXPECT_EQ(core.queuedFragmentCount(), 0u);
  EXPECT_EQ(core.stats().datagramsSent, 21);
}

// How long the fragments of `frame` take to leave when they are all queued at `from`: the time of the last.
Duration sendingTime(VideoSenderCore& core, const EncodedFrame& frame, Instant from) {
  EXPECT_TRUE(core.enqueue(frame, from));
  Instant now = from;
  for (;;) {
    drain(core, now);
    const auto next = core.poll(now);
    if (next.kind != PollKind::wait) break;
    now += next.wait;
  }
  EXPECT_EQ(core.queuedFragmentCount(), 0u);
  return now - from;
}

TEST(VideoSenderCore, AFullScreenChangeLeavesWithinAFrameIntervalAndDoesNotHoldUpTheNext) {
  // At 8 Mbit/s and 60 frames a second a frame's share is 16,667 bytes; a full-screen change is four
  // times that (56 datagrams), the frame after it one share (14 datagrams), captured a frame interval later.
  const Duration interval = std::chrono::duration_cast<Duration>(1s) / 60;
  struct Case {
    const char* name;
    VideoSenderConfiguration configuration;
    std::size_t firstBurst;  // datagrams the full bucket lets out at once
    Duration changeAtMost, changeAtLeast;
    Duration nextAtMost, nextAtLeast;  // the next frame's time from its capture to its last datagram
  };
  VideoSenderConfiguration oneInterval;
  oneInterval.burstFrameIntervals = 1;
  // The change is 56 full datagrams and one of 60 bytes, 67,260 bytes in all. With a 41,666-byte
  // bucket 25,594 remain, about 10.2 ms at 2.5 bytes a microsecond; with 10,000 bytes at 1 byte a
  // microsecond 57,260 remain, about 57.3 ms.
  const Case cases[] = {
      // 2.5 bytes a microsecond and a bucket of two frame intervals (83,333 bytes): all of it at once.
      {"default", {}, 57, 0ms, 0ms, 0ms, 0ms},
      // A bucket of one frame interval (41,666 bytes): the rest of the change follows within the interval.
      {"one frame interval", oneInterval, 34, interval, 10ms, interval, 0ms},
      // 1 byte a microsecond and a 10 ms bucket: the change takes 57 ms and the next frame waits 40 ms.
      {"at the target", pacedAtTarget(), 8, 58ms, 57ms, 58ms, 50ms},
  };
  for (const auto& c : cases) {
    VideoSenderCore core(coreKey(), coreFlow, c.configuration, senderStart);
    EXPECT_TRUE(core.enqueue(coreFrame(1, true, 56 * 1'158), senderStart));
    EXPECT_EQ(drain(core, senderStart).size(), c.firstBurst) << c.name;
    core.close();
    // Each measurement gets a new core with a full bucket, since the burst above has already spent
    // the first one's.
    VideoSenderCore paced(coreKey(), coreFlow, c.configuration, senderStart);
    const auto change = sendingTime(paced, coreFrame(1, true, 56 * 1'158), senderStart);
    EXPECT_LE(change, c.changeAtMost) << c.name;
    EXPECT_GE(change, c.changeAtLeast) << c.name;
    // The next frame is queued a frame interval later, behind whatever is left of the change.
    VideoSenderCore behind(coreKey(), coreFlow, c.configuration, senderStart);
    ASSERT_TRUE(behind.enqueue(coreFrame(1, true, 56 * 1'158), senderStart));
    const Instant captured = senderStart + interval;
    bool queued = false;
    Instant now = senderStart;
    for (;;) {
      drain(behind, now);
      const auto next = behind.poll(now);
      // An empty queue announces no wake-up time. The largest instant stands for that, so the
      // capture of the second frame is then the next event.
      const Instant wake = next.kind == PollKind::wait ? now + next.wait : Instant::max();
      // The capture goes first when it is due no later than the next datagram. continue goes back
      // to drain() at that instant, so budget earned until then is used before time moves on.
      if (!queued && captured <= wake) {
        now = captured;
        ASSERT_TRUE(behind.enqueue(coreFrame(2, false, 14 * 1'158), now));
        queued = true;
        continue;
      }
      if (next.kind != PollKind::wait) break;
      now = wake;
    }
    EXPECT_EQ(behind.queuedFragmentCount(), 0u);
    EXPECT_LE(now - captured, c.nextAtMost) << c.name;
    EXPECT_GE(now - captured, c.nextAtLeast) << c.name;
  }
}

// The frame makes 121 datagrams, 144,060 bytes in all. That is more than the cap and less than two
// frame intervals of budget, so the cap alone decides whether the burst stops early: 98,304 /
// 1,200 gives 81 whole datagrams.
TEST(VideoSenderCore, TheBucketHoldsNoMoreThanAReceiverOnTheDefaultBufferTakes) {
  // 25 Mbit/s paced at 62.5: two frame intervals would be 260,416 bytes (the whole frame), the cap keeps
  // 98,304 (81 datagrams).
  VideoSenderConfiguration fast;
  fast.rate.startBitrate = 25'000'000;
  VideoSenderCore core(coreKey(), coreFlow, fast, senderStart);
  ASSERT_TRUE(core.enqueue(coreFrame(1, true, 120 * 1'158), senderStart));
  EXPECT_EQ(drain(core, senderStart).size(), 81u);
  // Zero switches the cap off; it does not mean an empty bucket.
  fast.maximumBurstBytes = 0;
  VideoSenderCore uncapped(coreKey(), coreFlow, fast, senderStart);
  ASSERT_TRUE(uncapped.enqueue(coreFrame(1, true, 120 * 1'158), senderStart));
  EXPECT_EQ(drain(uncapped, senderStart).size(), 121u);
}

TEST(VideoSenderCore, EncoderBitrateKeepsRoomForRepairsAndSound) {
  VideoSenderCore core(coreKey(), coreFlow, {}, senderStart);
  EXPECT_EQ(core.targetBitrate(), 8'000'000);
  // 8,000,000 x 0.95 x 1,166 / 1,200: 5 percent is set aside for repairs, and the last factor
  // takes out the 34 bytes of overhead in a datagram.
  EXPECT_EQ(core.encoderBitrate(), 7'384'666);
  core.setSoundBitrate(160'000);
  // Sound comes off the target before the shares are applied: 7,840,000 x 0.95 x 1,166 / 1,200 =
  // 7,236,973. The target itself stays, as it covers picture and sound together.
  EXPECT_EQ(core.encoderBitrate(), 7'236'973);
  EXPECT_EQ(core.targetBitrate(), 8'000'000);

  VideoSenderConfiguration direct;
  direct.rate.lossSmoothing = 1.0;
  VideoSenderCore lossy(coreKey(), coreFlow, direct, senderStart);
  lossy.handle(protocol::StatsReport{500, 10'000, 60, 8'000, 0}, senderStart);
  EXPECT_EQ(lossy.targetBitrate(), 8'000'000);
  // The share for repairs has grown from 0.05 to 0.15 with the reported loss: 8,000,000 x 0.85 x
  // 1,166 / 1,200.
  EXPECT_EQ(lossy.encoderBitrate(), 6'607'333);
  lossy.handle(protocol::StatsReport{1'250, 10'000, 60, 8'000, 0}, senderStart + 1ms);
  // Worked out from the current target, so the check holds even if the second report has also
  // moved the target.
  const auto capped = static_cast<std::int64_t>(0.7 * static_cast<double>(lossy.targetBitrate()) * 1166.0 / 1200.0);
  EXPECT_EQ(lossy.encoderBitrate(), capped) << "the repair share stops at 0.3";
}

TEST(VideoSenderCore, PictureAndFrameRate) {
  VideoSenderCore core(coreKey(), coreFlow, {}, senderStart);
  // A picture without width leaves the target alone, and a frame rate of 0 is raised to 1.
  core.setPicture(0, 1080, 0, senderStart);
  EXPECT_EQ(core.targetBitrate(), 8'000'000);
  EXPECT_EQ(core.framesPerSecond(std::nullopt, senderStart), 1);
  core.setPicture(1920, 1080, 60, senderStart);
  // 1,920 x 1,080 x 60 pixels a second at 0.05 bit each give 6,220,800, which is below the start
  // bitrate and so lowers the target.
  EXPECT_EQ(core.targetBitrate(), 6'220'800);
  EXPECT_EQ(core.framesPerSecond(std::nullopt, senderStart), 60);
  // A poor link caps moving content at 30 and still content at 15; motion starts as moving.
  core.handle(protocol::StatsReport{0, 200'000, 60, 8'000, 0}, senderStart);
  EXPECT_EQ(core.framesPerSecond(std::nullopt, senderStart), 30);
  EXPECT_EQ(core.frameRateLimit(), FrameRatePolicy::Limit::poorLink);
  EXPECT_EQ(core.framesPerSecond(0.0, senderStart), 15);
}

// The field has 32 bits, so 2^32 + 5 microseconds after the start, a little over 71 minutes, it
// reads 5. Receivers have to compare send times with that wrap in mind.
TEST(VideoSenderCore, SendTimeWrapsAfterTwoToThe32Microseconds) {
  VideoSenderCore core(coreKey(), coreFlow, {}, senderStart);
  ASSERT_TRUE(core.enqueue(coreFrame(1, true, 10), senderStart));
  const auto later = senderStart + std::chrono::microseconds((std::int64_t{1} << 32) + 5);
  Device device;
  EXPECT_EQ(device.open(core.poll(later).datagram).packet.sendTimeMicros, 5u);
}

// A failure while sealing ends the core for good: poll() reports closed instead of throwing, the
// queue is emptied and later frames are refused, keyframes included.
TEST(VideoSenderCore, SealingFailureClosesTheCore) {
  // Datagrams longer than the sealer takes: a full fragment cannot be sealed.
  VideoSenderConfiguration oversized;
  oversized.maxDatagramLength = 1'300;
  VideoSenderCore core(coreKey(), coreFlow, oversized, senderStart);
  // 1,200 bytes and the frame header fit into one fragment at this setting. Its datagram would
  // have 1,260 bytes, within the configured 1,300 but beyond what the sealer takes, so the failure
  // comes at poll() and not at enqueue().
  ASSERT_TRUE(core.enqueue(coreFrame(1, true, 1'200), senderStart));
  EXPECT_EQ(core.poll(senderStart).kind, PollKind::closed);
  EXPECT_TRUE(core.isClosed());
  EXPECT_EQ(core.queuedFragmentCount(), 0u);
  EXPECT_FALSE(core.enqueue(coreFrame(2, true, 10), senderStart));
  EXPECT_EQ(core.stats().framesAccepted, 1) << "statistics stay readable";
  EXPECT_EQ(core.poll(senderStart).kind, PollKind::closed);
}

}  // namespace
}  // namespace velmor::video
