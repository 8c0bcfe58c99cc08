/*
 * Pins down the arithmetic of two small value types: a smoothed estimate of round trip and clock
 * offset, and the growing delay between reconnect attempts. The estimator is fed samples and read
 * back after each step. The policy is checked at three levels: the bounds its constructor applies,
 * the ceiling computed for a given attempt number, and the delay drawn below that ceiling. Much of
 * the input sits at the limits of the integer types, where a plain sum or product would wrap.
 */
#include "kit/transport/session/link_estimator.hpp"
#include "kit/transport/session/reconnect_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;

TEST(LinkEstimator, FirstSampleWholeThenOneEighth) {
    LinkEstimator link;
    EXPECT_EQ(link.sampleCount(), 0);
    EXPECT_FALSE(link.latest());
    link.add({1000, -50});
    EXPECT_EQ(link.roundTripMicros(), 1000u);
    EXPECT_EQ(link.clockOffsetMicros(), -50);
    link.add({2000, 30});
    EXPECT_EQ(link.sampleCount(), 2);
    // The second sample moves the estimate by an eighth: 1000 - 1000/8 + 2000/8 = 1000 - 125 + 250
    // = 1125.
    EXPECT_EQ(link.roundTripMicros(), 1125u);
    EXPECT_EQ(link.clockOffsetMicros(), -41);  // -50 - (-6) + 3: division truncates toward zero
    EXPECT_EQ(link.latest(), (protocol::ClockEstimate{2000, 30}));
}

TEST(LinkEstimator, ExtremesDoNotOverflow) {
    LinkEstimator link;
    const auto maxRT = std::numeric_limits<std::uint64_t>::max();
    const auto minOffset = std::numeric_limits<std::int64_t>::min();
    link.add({maxRT, minOffset});
    link.add({maxRT, minOffset});
    // Dividing each term by eight before adding keeps the sum in range, whereas 7 * old + new
    // would wrap here. The margin of 8 leaves room for the truncated divisions.
    EXPECT_GE(link.roundTripMicros(), maxRT - 8);
    EXPECT_LE(link.clockOffsetMicros(), minOffset + 8);
}

// Always the top of the range, to pin down the arithmetic.
struct Highest {
    using result_type = std::uint64_t;
    // With min, max and the call operator this meets the standard's requirements for a random bit
    // generator, so nextDelay accepts it in place of a real engine.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<std::uint64_t>::max(); }
    result_type operator()() { return max(); }
};

TEST(ReconnectPolicy, InitialiserBoundsItsInputs) {
    struct Case {
        std::uint64_t base, maximum, multiplier;
        double jitter;
        std::uint64_t wantMaximum, wantMultiplier;
        double wantJitter;
    };
    // A maximum below the base is raised to the base (100 becomes 500), a multiplier of 0 becomes
    // 1, and jitter is clamped to 0..1 with NaN counted as 0.
    const Case cases[] = {
        {500, 100, 0, 0.2, 500, 1, 0.2},       {250, 8000, 2, 1.5, 8000, 2, 1.0},
        {250, 8000, 2, -0.5, 8000, 2, 0.0},    {250, 8000, 2, std::nan(""), 8000, 2, 0.0},
        {250, 8000, 3, 0.0, 8000, 3, 0.0},
    };
    for (const auto& c : cases) {
        const ReconnectPolicy p(c.base, c.maximum, c.multiplier, c.jitter);
        EXPECT_EQ(p.baseMilliseconds, c.base);
        EXPECT_EQ(p.maximumMilliseconds, c.wantMaximum);
        EXPECT_EQ(p.multiplier, c.wantMultiplier);
        EXPECT_EQ(p.jitter, c.wantJitter);
        EXPECT_EQ(p.attempt(), 0);
    }
    ReconnectPolicy flat(500, 100, 0, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(flat.nextDelay(), 500ms);
}

TEST(ReconnectPolicy, DoublingUpToTheMaximumAndReset) {
    ReconnectPolicy p(250, 8000, 2, 0);
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(p.nextDelay());
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms,
                                                              8000ms}));
    // The attempt count goes on rising after the delay has levelled off: 250 doubled five times
    // gives 8000 at the sixth call, yet all eight calls are counted.
    EXPECT_EQ(p.attempt(), 8);
    p.reset();
    EXPECT_EQ(p.attempt(), 0);
    EXPECT_EQ(p.nextDelay(), 250ms);
}

TEST(ReconnectPolicy, JitterOnlyShortens) {
    ReconnectPolicy p(1000, 1000, 1, 0.5);
    // The fixed seed makes the 500 draws the same on each run. Jitter 0.5 allows delays from half
    // the ceiling up to the whole of it.
    std::mt19937_64 generator(7);
    for (int i = 0; i < 500; ++i) {
        const auto d = p.nextDelay(generator);
        EXPECT_GE(d, 500ms);
        EXPECT_LE(d, 1000ms);
    }
    Highest top;
    EXPECT_EQ(p.nextDelay(top), 1000ms);
    ReconnectPolicy full(1000, 1000, 1, 1.0);
    std::mt19937_64 g2(1);
    for (int i = 0; i < 100; ++i) EXPECT_LE(full.nextDelay(g2), 1000ms);
}

TEST(ReconnectPolicy, CeilingEdges) {
    ReconnectPolicy p(300, 10'000, 10, 0);
    // A negative attempt counts as attempt 0.
    EXPECT_EQ(p.ceilingMilliseconds(-3), 300u);
    EXPECT_EQ(p.ceilingMilliseconds(0), 300u);
    EXPECT_EQ(p.ceilingMilliseconds(1), 3000u);
    EXPECT_EQ(p.ceilingMilliseconds(2), 10'000u);
    EXPECT_EQ(p.ceilingMilliseconds(std::numeric_limits<int>::max()), 10'000u);
    p.maximumMilliseconds = 100;  // set below the base afterwards
    // The maximum is applied when the ceiling is computed, even for the first attempt, so a later
    // change to the public field takes effect at once.
    EXPECT_EQ(p.ceilingMilliseconds(-3), 100u);

    const auto huge = std::numeric_limits<std::uint64_t>::max();
    ReconnectPolicy overflow(2, huge, huge, 0);
    EXPECT_EQ(overflow.ceilingMilliseconds(0), 2u);
    // The product must saturate: 2 * huge would wrap to huge - 1, which this exact comparison
    // would catch.
    EXPECT_EQ(overflow.ceilingMilliseconds(1), huge);
    EXPECT_EQ(overflow.ceilingMilliseconds(2), huge);

    ReconnectPolicy stuck(100, 1000, 1, 0);
    EXPECT_EQ(stuck.ceilingMilliseconds(std::numeric_limits<int>::max()), 100u);  // no long loop
}

TEST(ReconnectPolicy, HugeCeilingsStayInRange) {
    const auto huge = std::numeric_limits<std::uint64_t>::max();
    ReconnectPolicy p(huge, huge, 1, 1.0);
    Highest top;
    // The ceiling is unsigned 64-bit but the duration is expected to hold at most the signed
    // maximum, so the delay is capped there, both with jitter and without.
    EXPECT_EQ(p.nextDelay(top), std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max()));
    ReconnectPolicy q(huge, huge, 1, 0.0);
    EXPECT_EQ(q.nextDelay(), std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace
}  // namespace velmor::transport
