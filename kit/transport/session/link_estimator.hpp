#pragma once
// Smoothed round trip and clock offset from ping and pong exchanges.

#include <cstdint>
#include <optional>

#include "kit/protocol/control_messages.hpp"

namespace velmor::transport {

class LinkEstimator {
public:
    // The first sample is taken whole; each later one moves the smoothed values one eighth of the way.
    void add(const protocol::ClockEstimate& sample) noexcept;

    int sampleCount() const noexcept { return sampleCount_; }
    std::uint64_t roundTripMicros() const noexcept { return roundTripMicros_; }
    // The host's monotonic clock minus the device's.
    std::int64_t clockOffsetMicros() const noexcept { return clockOffsetMicros_; }
    const std::optional<protocol::ClockEstimate>& latest() const noexcept { return latest_; }

    friend bool operator==(const LinkEstimator&, const LinkEstimator&) = default;

private:
    int sampleCount_ = 0;
    std::uint64_t roundTripMicros_ = 0;
    std::int64_t clockOffsetMicros_ = 0;
    std::optional<protocol::ClockEstimate> latest_;
};

}  // namespace velmor::transport
