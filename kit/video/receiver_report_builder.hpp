#pragma once
#include <cstdint>
#include <optional>

#include "kit/protocol/control_messages.hpp"
#include "kit/video/monotonic_time.hpp"

namespace velmor::video {

// Measures what arrives on the device end of a video flow and condenses each period into one
// `StatsReport` for the host's rate control: loss, round trip, frame rate, arrival rate and the trend of
// the one-way delay within the period.
class ReceiverReportBuilder {
  public:
    ReceiverReportBuilder(Duration interval, Duration idleInterval, Instant now);

    Duration interval() const { return interval_; }
    Duration idleInterval() const { return idleInterval_; }
    Duration roundTrip() const { return roundTrip_; }
    void setRoundTrip(Duration roundTrip) { roundTrip_ = roundTrip; }

    // One video datagram that opened and parsed: its sealing counter, sealed length and send time.
    void packetArrived(std::uint64_t counter, std::int64_t byteCount, std::uint32_t sendTimeMicros,
                       Instant now);
    void frameDelivered() { ++frames_; }

    // At most one report per interval (per idle interval while nothing arrives); closes the period.
    std::optional<protocol::StatsReport> report(Instant now);

  private:
    // Running sums of a least-squares line through (seconds, value) points.
    struct LineFit {
        std::int64_t count = 0;
        double sumTime = 0, sumValue = 0, sumTimeTime = 0, sumTimeValue = 0, firstTime = 0, lastTime = 0;
        void add(double time, double value);
    };

    Duration interval_;
    Duration idleInterval_;
    Duration roundTrip_{};
    Instant periodStart_;
    Instant lastReportAt_;
    std::int64_t packets_ = 0;
    std::int64_t bytes_ = 0;
    std::int64_t frames_ = 0;
    std::optional<std::uint64_t> previousHighest_;
    std::optional<std::uint64_t> highest_;
    LineFit fit_;
    std::optional<std::int32_t> firstDelay_;
};

}  // namespace velmor::video
