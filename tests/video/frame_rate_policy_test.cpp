/*
 * Checks the decisions around screen capture: the frame rate to aim for, the share of moving
 * pictures, which pictures to admit, when to ask for a keyframe, how long to wait before a restart
 * and which display size to use. Time is passed in with the calls, so the tests step through exact
 * boundaries without sleeping. The objects remember earlier calls, so most expectations depend on
 * the calls before them. The pairs of times one step apart pin down whether a limit is inclusive.
 */
#include <gtest/gtest.h>

#include "kit/video/capture_recovery.hpp"
#include "kit/video/frame_rate_policy.hpp"

namespace velmor::video {
namespace {

using namespace std::chrono_literals;
using L = FrameRatePolicy::Limit;
const Instant rateStart{std::chrono::seconds(100)};

FrameRateConditions good(std::int64_t bitrate, double motion = 0) { return {0, 10ms, bitrate, motion}; }

TEST(FrameRatePolicy, LadderAndBitrateLimit) {
  // A rate is kept when bitrate / rate reaches 0.02 bits per pixel, or half of that for a moving
  // picture. For 2,073,600 pixels that is 41,472 bits a frame: 2,000,000 / 60 = 33,333 is too
  // little, 2,000,000 / 30 = 66,667 is enough, so the rate is 30. If no step is affordable the
  // rate stops at 5.
  struct Case {
    std::int64_t pixels;
    int maximum;
    std::int64_t bitrate;
    double motion;
    int rate;
    L limit;
  };
  const std::vector<Case> cases{
      {2'073'600, 60, 7'384'666, 0, 60, L::none},
      {2'073'600, 60, 2'000'000, 0, 30, L::bitrate},
      {14'745'600, 60, 7'384'666, 0, 20, L::bitrate},
      {14'745'600, 60, 1'000, 0, 5, L::bitrate},
      {14'745'600, 24, 1'000, 0, 5, L::bitrate},
      {2'073'600, 120, 7'384'666, 0, 120, L::none},  // 7.38M / 120 = 61,538 >= 41,472
      {2'073'600, 120, 4'000'000, 0, 60, L::bitrate},
      {2'073'600, 60, 1'300'000, 1, 60, L::none},    // moving needs half the bits
      {2'073'600, 24, 900'000, 0, 20, L::bitrate},   // ladder 24, 20, 15, ...
      {0, 60, 0, 0, 60, L::none},                    // no picture, no bitrate limit
  };
  for (const auto& c : cases) {
    FrameRatePolicy policy({}, 60);
    policy.setPicture(c.pixels, c.maximum);
    EXPECT_EQ(policy.evaluate(good(c.bitrate, c.motion), rateStart), c.rate) << c.pixels << " " << c.bitrate;
    EXPECT_EQ(policy.limit(), c.limit) << c.pixels << " " << c.bitrate;
  }
}

TEST(FrameRatePolicy, PoorLinkCapsByMotion) {
  struct Case {
    double loss;
    Duration roundTrip;
    double motion;
    int rate;
    L limit;
  };
  // Both thresholds are inclusive: 3 % loss or a 150 ms round trip makes the link poor. The cap is
  // then 15 for a still picture and 30 for a moving one.
  const std::vector<Case> cases{
      {0.03, 0ms, 0, 15, L::poorLink}, {0.03, 0ms, 1, 30, L::poorLink}, {0.0299, 0ms, 0, 60, L::none},
      {0, 150ms, 0, 15, L::poorLink},  {0, 149ms, 0, 60, L::none},
  };
  for (const auto& c : cases) {
    FrameRatePolicy policy({}, 60);
    EXPECT_EQ(policy.evaluate({c.loss, c.roundTrip, 100'000'000, c.motion}, rateStart), c.rate) << c.loss;
    EXPECT_EQ(policy.limit(), c.limit);
  }
  FrameRatePolicy both({}, 60);
  both.setPicture(14'745'600, 60);
  // Moving needs 147,456 bits a frame here. 7,384,666 / 60 = 123,078 falls short and / 30 =
  // 246,155 fits, so the bitrate alone already gives 30 and the cap lowers nothing.
  EXPECT_EQ(both.evaluate({0.5, 0ms, 7'384'666, 1}, rateStart), 30) << "a bitrate limit at the poor-link cap keeps its reason";
  EXPECT_EQ(both.limit(), L::bitrate);
}

TEST(FrameRatePolicy, MotionHysteresis) {
  FrameRatePolicy policy({}, 60);
  // Motion switches on at 0.5 and off below 0.3, so 0.4 keeps whichever state came before. Shares
  // outside 0 to 1 are accepted and act like the nearest end.
  const std::vector<std::pair<double, bool>> steps{{0.4, false}, {0.5, true}, {0.4, true}, {0.3, true},
                                                   {0.29, false}, {-1, false}, {7, true}};
  for (auto [motion, moving] : steps) {
    // Called for its side effect on the motion state; the returned rate does not matter here.
    policy.wanted(good(0, motion));
    EXPECT_EQ(policy.isMoving(), moving) << motion;
  }
}

TEST(FrameRatePolicy, DropsAtOnceAndRisesAfterTheHold) {
  FrameRatePolicy policy({}, 60);
  policy.setPicture(2'073'600, 60);
  EXPECT_EQ(policy.evaluate(good(2'000'000), rateStart), 30);
  EXPECT_EQ(policy.evaluate(good(8'000'000), rateStart + 1s), 30) << "raise timer starts";
  EXPECT_EQ(policy.evaluate(good(8'000'000), rateStart + 1'999ms), 30);
  EXPECT_EQ(policy.evaluate(good(2'000'000), rateStart + 2'100ms), 30) << "wanting the current rate restarts the wait";
  // The wait begins again here, because the call at 2.1 s wanted the current rate. A full second
  // later, at 3.5 s, the rate may rise.
  EXPECT_EQ(policy.evaluate(good(8'000'000), rateStart + 2'500ms), 30);
  EXPECT_EQ(policy.evaluate(good(8'000'000), rateStart + 3'499ms), 30);
  EXPECT_EQ(policy.evaluate(good(8'000'000), rateStart + 3'500ms), 60);
  EXPECT_EQ(policy.limit(), L::none);
}

TEST(FrameRatePolicy, ZeroPictureAndMaximumGiveOneFrame) {
  FrameRatePolicy policy({}, 60);
  policy.setPicture(0, 0);
  EXPECT_EQ(policy.framesPerSecond(), 1);
  EXPECT_EQ(policy.evaluate(good(0), rateStart), 1);
  EXPECT_EQ(policy.limit(), L::none);
}

TEST(MotionMeter, ShareOfExpectedArrivals) {
  struct Case {
    int arrivals;
    int fullRate;
    double share;
  };
  // The share is arrivals in the window over the number the full rate would give, capped at 1: 30
  // / 60 = 0.5 and 90 / 60 becomes 1. A full rate of 0 must not lead to a division by zero.
  for (const Case c : {Case{30, 60, 0.5}, Case{90, 60, 1.0}, Case{1, 0, 1.0}, Case{0, 60, 0.0}}) {
    MotionMeter meter(1s);
    const std::uint64_t base = 5'000'000;
    // Arrivals are 10 ms apart, so even 90 of them span 890 ms and stay inside the one-second
    // window.
    for (int i = 0; i < c.arrivals; ++i) meter.pictureArrived(base + static_cast<std::uint64_t>(i) * 10'000);
    EXPECT_DOUBLE_EQ(meter.share(base + 999'000, c.fullRate), c.share) << c.arrivals;
  }
  MotionMeter meter(1s);
  meter.pictureArrived(100);
  EXPECT_EQ(meter.share(1'000'101, 1), 0.0) << "outside the window";
  meter.pictureArrived(2'000'000);
  meter.pictureArrived(1'000);  // earlier arrival drops the later one
  EXPECT_EQ(meter.share(1'000, 1), 1.0);
  // The arrival at 2,000,000 was dropped and the one at 1,000 is too old by now, so nothing is
  // left to count.
  EXPECT_EQ(meter.share(2'000'000, 1), 0.0);
}

TEST(MotionMeter, KeepsTheNewest1024) {
  MotionMeter meter(1s);
  for (std::uint64_t i = 0; i < 2'000; ++i) meter.pictureArrived(i);
  EXPECT_DOUBLE_EQ(meter.share(2'000, 1'024), 1.0);
  // This line proves the cap: 1,024 / 2,048 is 0.5, while keeping all 2,000 arrivals would give
  // about 0.98.
  EXPECT_DOUBLE_EQ(meter.share(2'000, 2'048), 0.5);
}

TEST(CaptureFrameGate, SpacesPicturesWithSlack) {
  CaptureFrameGate gate(60);
  EXPECT_TRUE(gate.admit(1'000'000));
  EXPECT_FALSE(gate.admit(1'011'110));
  EXPECT_TRUE(gate.isHolding());
  // The interval at 60 is 16,666 us, and a picture may come 5,555 us early, so 11,111 us after the
  // last one is enough.
  EXPECT_TRUE(gate.admit(1'011'111));
  EXPECT_FALSE(gate.isHolding());
  // The wait is measured against the full interval without slack: 16,666 - 10,000 = 6,666.
  EXPECT_EQ(gate.microsUntilNext(1'021'111), 6'666u);
  EXPECT_EQ(gate.microsUntilNext(1'100'000), 0u);
  EXPECT_EQ(gate.microsUntilNext(5), 0u) << "time before the last admission";
  EXPECT_TRUE(gate.admit(5)) << "time running backwards admits";

  gate.setRate(30);
  // Records an admission at time 0 without asking the gate. At 30 the interval is 33,333 us and
  // the slack 6,000 us, which puts the boundary at 27,333.
  gate.took(0);
  EXPECT_FALSE(gate.admit(27'332));
  EXPECT_TRUE(gate.admit(27'333));
  gate.setRate(0);
  EXPECT_EQ(gate.framesPerSecond(), 1);
  gate.reset();
  EXPECT_EQ(gate.microsUntilNext(10), 0u);
}

TEST(KeyframeRecovery, WaitsForAKeyframeAndSpacesRequests) {
  using V = KeyframeRecovery::Verdict;
  KeyframeRecovery r(500ms);
  EXPECT_EQ(r.offer(false, 0), V::send());
  // The result says whether to request a keyframe now. The next loss comes 100 ms later, inside
  // the 500 ms spacing, and gets no request.
  EXPECT_TRUE(r.lost(0));
  EXPECT_FALSE(r.lost(100'000));
  EXPECT_EQ(r.offer(false, 200'000), V::discard(false));
  // The flag in a discard asks for another request: 600 ms have passed since the one at time 0.
  EXPECT_EQ(r.offer(false, 600'000), V::discard(true));
  EXPECT_EQ(r.offer(true, 700'000), V::send());
  EXPECT_TRUE(r.isWaitingForKeyframe()) << "the wait ends only when the keyframe was handed on";
  r.sent(false);
  EXPECT_TRUE(r.isWaitingForKeyframe());
  r.sent(true);
  EXPECT_EQ(r.offer(false, 710'000), V::send());

  KeyframeRecovery back(500ms);
  EXPECT_TRUE(back.lost(1'000'000));
  EXPECT_TRUE(back.lost(999'999)) << "clock went backwards";
  EXPECT_EQ(back.offer(false, 999'000), V::discard(true));
}

TEST(CaptureRestartPolicy, BacksOffAndStartsOverAfterAStableRun) {
  CaptureRestartPolicy p(3, 250ms, 1s, 10s);
  std::vector<std::optional<std::chrono::milliseconds>> delays;
  // Delays double from 250 ms up to the 1 s maximum, and after three attempts there is none left,
  // however often it is asked.
  for (int i = 0; i < 5; ++i) delays.push_back(p.nextDelay(0));
  EXPECT_EQ(delays, (std::vector<std::optional<std::chrono::milliseconds>>{250ms, 500ms, 1s, std::nullopt,
                                                                          std::nullopt}));
  p.started(0);
  // A run of exactly 10 s counts as stable and starts the delays over. The next run is 1 us
  // shorter, so it continues with the second delay.
  EXPECT_EQ(p.nextDelay(10'000'000), 250ms);
  p.started(0);
  EXPECT_EQ(p.nextDelay(9'999'999), 500ms);

  // At least one attempt is allowed, and the maximum delay is raised to the first delay when it is
  // smaller.
  CaptureRestartPolicy clamped(0, 300ms, 100ms, 1us);
  EXPECT_EQ(clamped.maxAttempts(), 1);
  EXPECT_EQ(clamped.maxDelay(), 300ms);
  CaptureRestartPolicy negative(2, -250ms, -1s, -1us);
  EXPECT_EQ(negative.nextDelay(0), 0ms) << "a negative span counts as none";
  CaptureRestartPolicy huge(80, std::chrono::milliseconds(std::int64_t{1} << 62), std::chrono::milliseconds::max(),
                            1us);
  std::chrono::milliseconds last{};
  // The first delay is 2^62 ms, so the second would already be 2^63 and not fit in 64 bits.
  for (int i = 0; i < 5; ++i) last = *huge.nextDelay(0);
  EXPECT_EQ(last, std::chrono::milliseconds::max()) << "an overflowing doubling gives the maximum";
}

TEST(DisplaySizeBasis, HoldsBriefShrinks) {
  // Both have the same 2:1 shape, which is what makes the change a shrink to be held back rather
  // than a new shape.
  const DisplayPixelSize big{2000, 1000}, half{1000, 500};
  DisplaySizeBasis b(2s);
  EXPECT_EQ(b.update(big, false, 0), big);
  EXPECT_EQ(b.update(half, false, 0), big);
  EXPECT_EQ(b.update(half, false, 1'999'999), big);
  EXPECT_EQ(b.update(half, false, 2'000'000), half);
  EXPECT_EQ(b.update(big, false, 2'000'001), big) << "larger is taken at once";
  EXPECT_EQ(b.update(DisplayPixelSize{1000, 600}, false, 2'000'002), (DisplayPixelSize{1000, 600}))
      << "another shape is taken at once";

  DisplaySizeBasis s(2s);
  s.update(big, false, 0);
  s.update(half, false, 0);
  EXPECT_EQ(s.update(DisplayPixelSize{500, 250}, true, 10), big) << "asleep";
  // Had the shrink from time 0 still been pending, it would have been accepted at 2,000,000.
  EXPECT_EQ(s.update(half, false, 2'500'000), big) << "sleep dropped the pending shrink";
  EXPECT_EQ(s.update(DisplayPixelSize{1600, 800}, false, 3'000'000), big) << "another smaller size restarts";
  // Counting from the 1000 x 500 update at 2,500,000 would have ended the wait at 4,500,000, so
  // this shows that the new size started its own two seconds.
  EXPECT_EQ(s.update(DisplayPixelSize{1600, 800}, false, 4'999'999), big);
  EXPECT_EQ(s.update(DisplayPixelSize{1600, 800}, false, 5'000'000), (DisplayPixelSize{1600, 800}));
}

}  // namespace
}  // namespace velmor::video
