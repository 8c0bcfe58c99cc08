/*
 * Condenses arriving packets into periodic figures for loss, delay slope and throughput. Each
 * arrival adds to counters and to the running sums of a line fit; closing a period reads them and
 * clears all but the highest counter, which becomes the baseline for the next loss figure. Packet
 * times are measured from the start of the period, so the fit has to be cleared whenever that
 * start moves.
 */
#include "kit/video/receiver_report_builder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::video {
namespace {

// Rounds halves away from zero and clamps into [low, high].
double roundedClamped(double value, double low, double high) {
    // NaN would pass through std::round and std::clamp, and converting it to an integer is
    // undefined behaviour, so it is replaced here by a value inside the range.
    if (std::isnan(value)) {
        return low < 0 ? 0 : low;
    }
    return std::clamp(std::round(value), low, high);
}

}  // namespace

ReceiverReportBuilder::ReceiverReportBuilder(Duration interval, Duration idleInterval, Instant now)
    : interval_(interval), idleInterval_(idleInterval), periodStart_(now), lastReportAt_(now) {}

void ReceiverReportBuilder::LineFit::add(double time, double value) {
    if (count == 0) {
        firstTime = time;
    }
    lastTime = std::max(lastTime, time);
    ++count;
    sumTime += time;
    sumValue += value;
    sumTimeTime += time * time;
    sumTimeValue += time * value;
}

void ReceiverReportBuilder::packetArrived(std::uint64_t counter, std::int64_t byteCount,
                                          std::uint32_t sendTimeMicros, Instant now) {
    // Makes the first packet seen the first one expected: starting at counter 500 sets the
    // baseline to 499, so earlier counters are not taken for losses. Counter 0 has no predecessor,
    // so the baseline stays empty and report() expects highest + 1 packets instead.
    if (!highest_ && counter > 0) {
        previousHighest_ = counter - 1;
    }
    bytes_ += byteCount;
    // A counter at or below the baseline belongs to a period already reported. Its bytes still
    // count as arrivals, but counting it as a packet would hide a loss in this period.
    if (!previousHighest_ || counter > *previousHighest_) {
        ++packets_;
    }
    highest_ = highest_ ? std::max(*highest_, counter) : counter;

    const double x = seconds(now - periodStart_);
    const auto elapsedMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(now - periodStart_).count();
    // Unsigned subtraction wraps modulo 2^32 like the 32-bit send time. The result carries an
    // arbitrary offset, so only its difference from the period's first delay is used.
    const auto raw = static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsedMicros) - sendTimeMicros);
    const auto delay = static_cast<std::int32_t>(raw);
    if (!firstDelay_) {
        firstDelay_ = delay;
    }
    const auto relative = static_cast<std::int32_t>(static_cast<std::uint32_t>(delay) -
                                                    static_cast<std::uint32_t>(*firstDelay_));
    fit_.add(x, static_cast<double>(relative));
}

std::optional<protocol::StatsReport> ReceiverReportBuilder::report(Instant now) {
    const Duration elapsed = now - periodStart_;
    if (elapsed < interval_) {
        return std::nullopt;
    }
    // A quiet period stays open instead of restarting, so the report that ends it divides by the
    // whole time since the last one.
    if (packets_ == 0 && frames_ == 0 && now - lastReportAt_ < idleInterval_) {
        return std::nullopt;
    }
    const double d = std::max(seconds(elapsed), 0.001);

    protocol::StatsReport report{};
    if (highest_) {
        const double expected = previousHighest_ ? static_cast<double>(*highest_ - *previousHighest_)
                                                 : static_cast<double>(*highest_) + 1.0;
        // With baseline 99, highest 109 and 8 packets counted, 10 were expected and 2 lost, giving
        // 2000 basis points. With no new highest counter, expected is 0 and the loss stays 0.
        if (expected > 0) {
            const double lost = std::max(0.0, expected - static_cast<double>(packets_));
            report.lossBasisPoints =
                static_cast<std::uint16_t>(roundedClamped(lost / expected * 10'000, 0, 10'000));
        }
    }

    double slope = 0;
    const auto n = static_cast<double>(fit_.count);
    const double denominator = n * fit_.sumTimeTime - fit_.sumTime * fit_.sumTime;
    // Too few points, or points bunched in under a quarter of the period, would give a meaningless
    // slope, so it stays 0. The formula itself turns delays of 0, 100 and 200 at 0, 1 and 2
    // seconds into (3*500 - 3*300) / (3*5 - 9) = 100 per second.
    if (fit_.count >= 8 && fit_.lastTime - fit_.firstTime >= 0.25 * d && denominator > 1e-12) {
        slope = (n * fit_.sumTimeValue - fit_.sumTime * fit_.sumValue) / denominator;
    }
    slope = roundedClamped(slope, -2e9, 2e9);
    report.delayTrendMicrosPerSecond =
        static_cast<std::int32_t>(std::clamp(slope, double(std::numeric_limits<std::int32_t>::min()),
                                             double(std::numeric_limits<std::int32_t>::max())));

    const auto rttMicros = std::chrono::duration_cast<std::chrono::microseconds>(roundTrip_).count();
    report.roundTripMicros = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(rttMicros, 0, std::numeric_limits<std::uint32_t>::max()));
    report.receivedFPS =
        static_cast<std::uint16_t>(roundedClamped(static_cast<double>(frames_) / d, 0, 65'535));
    const double kilobits = std::trunc(static_cast<double>(bytes_) * 8.0 / d / 1000.0);
    report.arrivalKilobitsPerSecond = static_cast<std::uint32_t>(
        std::clamp(kilobits, 0.0, double(std::numeric_limits<std::uint32_t>::max())));

    periodStart_ = now;
    lastReportAt_ = now;
    packets_ = 0;
    bytes_ = 0;
    frames_ = 0;
    if (highest_) {
        previousHighest_ = highest_;
    }
    fit_ = LineFit{};
    firstDelay_.reset();
    return report;
}

}  // namespace velmor::video
