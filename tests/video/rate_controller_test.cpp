/*
 * Checks how the target bitrate follows the picture size and the receiver's reports. The picture
 * sets a start and a ceiling, reports then lower the target for delay or loss or raise it when
 * they are clean, and ticks lower it when reports stay away. The controller remembers its last
 * cut, a smoothed loss and the target from before a silence, so the spacing of the calls matters
 * as much as their values. Times are passed in, which lets the tests hit each waiting period
 * exactly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kit/video/rate_controller.hpp"

namespace velmor::video {
namespace {

using namespace std::chrono_literals;
using D = RateController::Decision;
const Instant controllerStart{std::chrono::seconds(100)};

// The default arrival rate is high enough not to limit a rise: 1.5 x 20 + 0.5 = 30.5 Mbit/s lies
// above the 25 Mbit/s ceiling.
ReceiverFeedback clean(std::int64_t arrival = 20'000'000) { return ReceiverFeedback(0, 0, arrival); }

TEST(BitratePlan, ScalesWithPixelsAndCaps) {
  const BitratePlan plan;
  // The start is 3 bits per pixel and the ceiling 8, so 2,073,600 pixels give 6,220,800 and
  // 16,588,800. Results are kept between 0 and the largest signed 32-bit value.
  EXPECT_EQ(plan.startBitrate(2'073'600), 6'220'800);
  EXPECT_EQ(plan.ceilingBitrate(2'073'600), 16'588'800);
  EXPECT_EQ(plan.startBitrate(-5), 0);
  EXPECT_EQ(plan.ceilingBitrate(std::int64_t{1} << 40), 2'147'483'647);
}

TEST(ReceiverFeedback, ClampsAndConvertsReports) {
  const ReceiverFeedback f(-0.5, -10, -3);
  EXPECT_EQ(f.lossFraction, 0.0);
  EXPECT_EQ(f.arrivalBitsPerSecond, 0);
  // NaN fails ordinary comparisons, so a plain clamp could let it through and spoil the loss
  // average for good.
  EXPECT_EQ(ReceiverFeedback(std::nan(""), 0, 0).lossFraction, 0.0);
  // A loss above the full scale becomes 1, the trend keeps its sign, and the arrival rate is
  // multiplied by 1,000 to get bits.
  const auto r = ReceiverFeedback::fromReport(20'000, -7, 4'000);
  EXPECT_EQ(r.lossFraction, 1.0);
  EXPECT_EQ(r.delayTrendMicrosPerSecond, -7);
  EXPECT_EQ(r.arrivalBitsPerSecond, 4'000'000);
}

TEST(RateController, PictureSetsStartAndCeiling) {
  RateController c;
  EXPECT_EQ(c.targetBitrate(), 8'000'000);
  EXPECT_EQ(c.ceilingBitrate(), 25'000'000);
  EXPECT_EQ(c.lastDecision(), D::held);
  // A picture without pixels is ignored; otherwise the target would collapse to the minimum.
  c.setPicture(0);
  EXPECT_EQ(c.targetBitrate(), 8'000'000);
  c.setPicture(1920 * 1080);
  EXPECT_EQ(c.targetBitrate(), 6'220'800);
  EXPECT_EQ(c.ceilingBitrate(), 16'588'800);
  c.setPicture(2732 * 2048);
  EXPECT_EQ(c.targetBitrate(), 16'785'408) << "larger picture before a cut raises to its start";
  EXPECT_EQ(c.ceilingBitrate(), 25'000'000);

  RateController cut;
  cut.setPicture(1920 * 1080);
  cut.update(ReceiverFeedback(0, 200'000, 0), controllerStart);
  ASSERT_EQ(cut.lastDecision(), D::decreasedForDelay);
  const auto afterCut = cut.targetBitrate();
  cut.setPicture(2732 * 2048);
  EXPECT_EQ(cut.targetBitrate(), afterCut) << "after a cut the target stays";
  cut.setPicture(100 * 100);
  // 10,000 pixels would allow only 80,000 bit/s, so the minimum of 1,000,000 takes over.
  EXPECT_EQ(cut.targetBitrate(), 1'000'000) << "clamped to the new ceiling, never below the minimum";
}

TEST(RateController, DelayTrendCuts) {
  struct Case {
    std::vector<std::int64_t> trends;
    std::int64_t arrival;
    D decision;
    std::int64_t target;
  };
  // A trend above 30,000 must come twice in a row, while one above 120,000 cuts at once. The cut
  // takes 85 % of the smaller of target and arrival rate: 5,000,000 gives 4,250,000. An arrival
  // rate below half the target is not used, so 3,000,000 cuts from 8,000,000 to 6,800,000, whereas
  // exactly half still counts.
  const std::vector<Case> cases{
      {{30'001}, 0, D::held, 8'000'000},
      {{30'001, 30'001}, 0, D::decreasedForDelay, 6'800'000},
      {{30'001, 30'000, 30'001}, 0, D::held, 8'000'000},
      {{120'001}, 0, D::decreasedForDelay, 6'800'000},
      {{120'001}, 5'000'000, D::decreasedForDelay, 4'250'000},
      {{120'001}, 3'000'000, D::decreasedForDelay, 6'800'000},
      {{120'001}, 4'000'000, D::decreasedForDelay, 3'400'000},
      {{120'001}, 8'000'000, D::decreasedForDelay, 6'800'000},
  };
  for (const auto& c : cases) {
    RateController rc;
    Instant now = controllerStart;
    for (auto trend : c.trends) {
      rc.update(ReceiverFeedback(0, trend, c.arrival), now);
      now += 100ms;
    }
    EXPECT_EQ(rc.lastDecision(), c.decision) << c.trends.size() << " " << c.arrival;
    EXPECT_EQ(rc.targetBitrate(), c.target) << c.trends.size() << " " << c.arrival;
  }
}

TEST(RateController, LossCutsAreSmoothedAndSpaced) {
  RateController rc;
  rc.update(ReceiverFeedback(0.2, 0, 0), controllerStart);
  // Each report weighs 0.3 against 0.7 for the average so far: 0.3 x 0.2 = 0.06, then 0.7 x 0.06 +
  // 0.06 = 0.102.
  EXPECT_NEAR(rc.smoothedLoss(), 0.06, 1e-12);
  EXPECT_EQ(rc.targetBitrate(), 8'000'000);
  EXPECT_EQ(rc.lastDecision(), D::held);
  rc.update(ReceiverFeedback(0.2, 0, 0), controllerStart + 100ms);
  EXPECT_NEAR(rc.smoothedLoss(), 0.102, 1e-12);
  EXPECT_EQ(rc.lastDecision(), D::decreasedForLoss);
  // The cut is half the smoothed loss: 8,000,000 x (1 - 0.051) = 7,592,000.
  EXPECT_EQ(rc.targetBitrate(), 7'592'000);
  rc.update(ReceiverFeedback(0.2, 0, 0), controllerStart + 599ms);
  EXPECT_EQ(rc.lastDecision(), D::held) << "within 0.5 s of the last cut";
  EXPECT_EQ(rc.targetBitrate(), 7'592'000);
  rc.update(ReceiverFeedback(0.2, 0, 0), controllerStart + 600ms);
  EXPECT_EQ(rc.lastDecision(), D::decreasedForLoss);
}

TEST(RateController, RisesOnCleanReportsBoundedByArrival) {
  struct Case {
    std::int64_t arrival;
    std::int64_t target;
    D decision;
  };
  // The rise is 8 % per second, but it may not pass 1.5 x arrival + 0.5 Mbit/s. For 5,000,000 that
  // bound is exactly 8,000,000, which leaves no room and counts as held.
  for (const Case c : {Case{7'000'000, 8'640'000, D::increased}, Case{4'000'000, 8'000'000, D::held},
                       Case{5'000'000, 8'000'000, D::held}}) {
    RateController rc;
    rc.update(clean(c.arrival), controllerStart);
    EXPECT_EQ(rc.targetBitrate(), 8'000'000) << "first report: no elapsed time";
    rc.update(clean(c.arrival), controllerStart + 1s);
    EXPECT_EQ(rc.targetBitrate(), c.target) << c.arrival;
    EXPECT_EQ(rc.lastDecision(), c.decision) << c.arrival;
  }
}

TEST(RateController, HoldsForASecondAfterAnyCut) {
  RateController rc;
  rc.update(ReceiverFeedback(0, 200'000, 0), controllerStart);
  const auto cut = rc.targetBitrate();
  rc.update(clean(), controllerStart + 999ms);
  EXPECT_EQ(rc.lastDecision(), D::held);
  EXPECT_EQ(rc.targetBitrate(), cut);
  // Exactly one second after the cut is long enough for a rise.
  rc.update(clean(), controllerStart + 1s);
  EXPECT_EQ(rc.lastDecision(), D::increased);
}

TEST(RateController, SilenceHalvesOnlyAfterSendingStarted) {
  RateController rc;
  rc.tick(controllerStart + 100s);
  EXPECT_EQ(rc.targetBitrate(), 8'000'000) << "nothing sent, no silence";
  rc.sendingStarted(controllerStart);
  rc.sendingStarted(controllerStart + 1s);  // only the first send starts the timer
  rc.tick(controllerStart + 1999ms);
  EXPECT_EQ(rc.targetBitrate(), 8'000'000);
  rc.tick(controllerStart + 2s);
  EXPECT_EQ(rc.targetBitrate(), 4'000'000);
  EXPECT_EQ(rc.lastDecision(), D::decreasedForSilence);
  // Each further two seconds without a report halve the target again.
  rc.tick(controllerStart + 4s);
  EXPECT_EQ(rc.targetBitrate(), 2'000'000);
  // The first of these ticks reaches the minimum, and the rest show that it holds there.
  for (int i = 3; i < 10; ++i) rc.tick(controllerStart + std::chrono::seconds(2 * i));
  EXPECT_EQ(rc.targetBitrate(), 1'000'000);
}

TEST(RateController, SettlesThenClimbsBackToTheTargetBeforeSilence) {
  RateController rc;
  rc.sendingStarted(controllerStart);
  rc.tick(controllerStart + 2s);
  rc.tick(controllerStart + 4s);
  ASSERT_EQ(rc.targetBitrate(), 2'000'000);
  // The first report ends the silence; reports within 0.75 s hold and reset the loss average.
  rc.update(ReceiverFeedback(0.5, 0, 20'000'000), controllerStart + 5s);
  EXPECT_EQ(rc.lastDecision(), D::held);
  EXPECT_EQ(rc.smoothedLoss(), 0.0);
  rc.update(ReceiverFeedback(0.5, 0, 20'000'000), controllerStart + 5'749ms);
  EXPECT_EQ(rc.smoothedLoss(), 0.0);
  EXPECT_EQ(rc.targetBitrate(), 2'000'000);
  // After settling, 100 % per second of report spacing, bounded by the arrival rate.
  rc.update(clean(1'000'000), controllerStart + 6'749ms);
  EXPECT_EQ(rc.targetBitrate(), 2'000'000) << "1.5 x 1 Mbit/s + 0.5 Mbit/s does not exceed the target";
  // Half a second at 100 % per second adds 50 % to 2,000,000.
  rc.update(clean(20'000'000), controllerStart + 7'249ms);
  EXPECT_EQ(rc.targetBitrate(), 3'000'000);
  // Two seconds would triple 3,000,000 to 9,000,000, so the target of 8,000,000 from before the
  // silence is what stops the climb.
  rc.update(clean(20'000'000), controllerStart + 9'249ms);
  EXPECT_EQ(rc.targetBitrate(), 8'000'000) << "not above the remembered target";
  rc.update(clean(20'000'000), controllerStart + 10'249ms);
  EXPECT_EQ(rc.targetBitrate(), 8'640'000) << "then the ordinary rise";
}

}  // namespace
}  // namespace velmor::video
