/*
 * Checks when a receiver report falls due and how its loss, rates and delay trend are worked out.
 * Each test makes a fresh builder on a made-up clock, feeds it datagram counters, sizes, send
 * times and arrival times, then polls it with a later instant and reads the returned report. A
 * returned report closes its period, so the next due time and the next loss count both start from
 * it.
 */
#include "kit/video/receiver_report_builder.hpp"

#include <gtest/gtest.h>

namespace velmor::video {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

const Instant start{std::chrono::seconds(1000)};

// The first duration is the period while something arrives, the second the longer one for an idle
// period; the last argument is when the first period begins.
ReceiverReportBuilder makeBuilder() { return ReceiverReportBuilder(milliseconds(250), milliseconds(1000), start); }

TEST(ReceiverReportBuilderTest, ReportsAtTheFirstTickAQuarterSecondAfterThePreviousOne) {
    auto builder = makeBuilder();
    builder.packetArrived(0, 1200, 0, start + milliseconds(10));
    for (int ms = 5; ms < 250; ms += 5) {
        EXPECT_FALSE(builder.report(start + milliseconds(ms))) << ms;
    }
    EXPECT_TRUE(builder.report(start + milliseconds(250)));
    // The next period starts at the report.
    builder.frameDelivered();
    // The delivered frame is this period's only event, and it is enough to keep the period at 250
    // ms instead of the idle second.
    EXPECT_FALSE(builder.report(start + milliseconds(495)));
    EXPECT_TRUE(builder.report(start + milliseconds(500)));
}

TEST(ReceiverReportBuilderTest, AnIdlePeriodStretchesToOneSecondAndReportsNothingArrived) {
    auto builder = makeBuilder();
    builder.packetArrived(0, 1000, 0, start);
    ASSERT_TRUE(builder.report(start + milliseconds(250)));
    EXPECT_FALSE(builder.report(start + milliseconds(850)));
    EXPECT_FALSE(builder.report(start + milliseconds(1245)));
    // Due at the previous report's 250 ms plus the full idle second.
    const auto report = builder.report(start + milliseconds(1250));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->lossBasisPoints, 0);
    EXPECT_EQ(report->receivedFPS, 0);
    EXPECT_EQ(report->arrivalKilobitsPerSecond, 0U);
}

TEST(ReceiverReportBuilderTest, LossCountsOnlyCountersOfTheCurrentPeriod) {
    auto builder = makeBuilder();
    for (std::uint64_t c = 1; c <= 100; ++c) {
        builder.packetArrived(c, 100, 0, start);
    }
    ASSERT_EQ(builder.report(start + milliseconds(250))->lossBasisPoints, 0);  // 1..100: first ever was 1

    // 101..200 expected, 90 arrive.
    for (std::uint64_t c = 101; c <= 200; ++c) {
        if (c % 10 != 0) {
            builder.packetArrived(c, 100, 0, start + milliseconds(300));
        }
    }
    // Without 200 the highest counter would be 199 and the period would expect only 99 datagrams.
    builder.packetArrived(200, 100, 0, start + milliseconds(300));
    // Late datagrams of the previous period do not count.
    builder.packetArrived(50, 100, 0, start + milliseconds(300));
    const auto report = builder.report(start + milliseconds(500));
    ASSERT_TRUE(report);
    // 91 counted of 100 (200 arrived as well): 9 lost.
    EXPECT_EQ(report->lossBasisPoints, 900);
}

TEST(ReceiverReportBuilderTest, LossExamplesFromCounters) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> firstPeriod;
        std::vector<std::uint64_t> secondPeriod;
        std::uint16_t expectedLoss;
    };
    std::vector<std::uint64_t> tenPerCentMissing;
    for (std::uint64_t c = 101; c <= 200; ++c) {
        if (c <= 190) tenPerCentMissing.push_back(c);
    }
    tenPerCentMissing.push_back(200);  // highest 200, 91 counted
    std::vector<std::uint64_t> ninety;
    for (std::uint64_t c = 111; c <= 200; ++c) ninety.push_back(c);
    std::vector<std::uint64_t> upTo100;
    for (std::uint64_t c = 1; c <= 100; ++c) upTo100.push_back(c);
    // Expected is the highest counter less the highest of the period before: 200 - 100 = 100 with
    // 90 arrived gives 1000 basis points. When old counters leave the highest where it was,
    // nothing was expected and the loss is 0.
    const Case cases[] = {
        {"ninety of a hundred", upTo100, ninety, 1000},
        {"only old counters", upTo100, {99, 100, 98}, 0},
        {"first ever counter 0", {}, {0, 2, 3, 4}, 2000},  // expected highest + 1 = 5, 4 counted
    };
    for (const auto& c : cases) {
        auto builder = makeBuilder();
        for (auto counter : c.firstPeriod) builder.packetArrived(counter, 10, 0, start);
        // With no arrivals the period is idle and nothing is due at 250 ms, so the assertion would
        // fail for an empty first period.
        if (!c.firstPeriod.empty()) {
            ASSERT_TRUE(builder.report(start + milliseconds(250))) << c.name;
        }
        for (auto counter : c.secondPeriod) builder.packetArrived(counter, 10, 0, start + milliseconds(300));
        // Late enough for both kinds of case: 1050 ms after the report at 250 ms, or 1300 ms after
        // the start when there was none.
        const auto report = builder.report(start + milliseconds(1300));
        ASSERT_TRUE(report) << c.name;
        EXPECT_EQ(report->lossBasisPoints, c.expectedLoss) << c.name;
    }
}

TEST(ReceiverReportBuilderTest, RatesOverThePeriod) {
    auto builder = makeBuilder();
    for (int i = 0; i < 100; ++i) {
        // The last arrival is at 198 ms, yet the rates divide by the whole 250 ms: 15 frames give
        // 60 per second, where 198 ms would give nearly 76.
        builder.packetArrived(static_cast<std::uint64_t>(i), 1250, 0, start + milliseconds(2 * i));
    }
    for (int i = 0; i < 15; ++i) {
        builder.frameDelivered();
    }
    builder.setRoundTrip(microseconds(23'456));
    const auto report = builder.report(start + milliseconds(250));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->arrivalKilobitsPerSecond, 4000U);  // 125,000 bytes in 0.25 s
    EXPECT_EQ(report->receivedFPS, 60);
    EXPECT_EQ(report->roundTripMicros, 23'456U);
}

// Arrivals every 5 ms for a period; the send time advances less than the arrival time by `growth`
// microseconds per millisecond, so the one-way delay grows by that much.
protocol::StatsReport trendReport(int samples, int spacingMs, double growthPerMs, std::uint32_t sendStart) {
    auto builder = makeBuilder();
    for (int i = 0; i < samples; ++i) {
        const int at = i * spacingMs;
        const auto elapsed = static_cast<std::uint32_t>(at * 1000);
        // Negative growth passes through a signed integer because converting a negative double
        // straight to an unsigned type is undefined. The unsigned value then wraps, and
        // subtracting it below moves the send time forward.
        const auto delay = static_cast<std::uint32_t>(static_cast<std::int64_t>(growthPerMs * at));
        builder.packetArrived(static_cast<std::uint64_t>(i), 100, sendStart + elapsed - delay, start + milliseconds(at));
    }
    // The report is present only because samples arrived; with `samples` at 0 the period would be
    // idle and the optional empty.
    return *builder.report(start + milliseconds(250));
}

TEST(ReceiverReportBuilderTest, DelayTrend) {
    struct Case {
        const char* name;
        int samples;
        int spacingMs;
        double growthPerMs;
        std::uint32_t sendStart;
        // Inclusive bounds in microseconds per second, a thousand times `growthPerMs`, with 10
        // either way for rounding. They are 0 and 0 where the delay is steady or the samples are
        // too few or too bunched to give a trend.
        std::int32_t low, high;
    };
    // In the wrapping case the sample at 105 ms lies 101,850 us past the start value and comes out
    // as 1,849, so the trend holds only if send times are compared modulo 2^32.
    const Case cases[] = {
        {"growing 30 us per ms", 50, 5, 30, 1'000'000, 29'990, 30'010},
        {"steady", 50, 5, 0, 1'000'000, 0, 0},
        {"shrinking", 50, 5, -10, 1'000'000, -10'010, -9'990},
        {"send time wraps mid-period", 50, 5, 30, 4'294'967'295U - 100'000, 29'990, 30'010},
        {"seven samples", 7, 30, 30, 0, 0, 0},
        {"eight samples bunched in the first tenth", 8, 3, 30, 0, 0, 0},
        {"eight samples spread", 8, 30, 30, 0, 29'990, 30'010},
    };
    for (const auto& c : cases) {
        const auto report = trendReport(c.samples, c.spacingMs, c.growthPerMs, c.sendStart);
        EXPECT_GE(report.delayTrendMicrosPerSecond, c.low) << c.name;
        EXPECT_LE(report.delayTrendMicrosPerSecond, c.high) << c.name;
    }
}

}  // namespace
}  // namespace velmor::video
