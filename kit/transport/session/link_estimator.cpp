/*
 * Folds each new ping sample into running integer averages, no floating point involved.
 */
#include "kit/transport/session/link_estimator.hpp"

namespace velmor::transport {

void LinkEstimator::add(const protocol::ClockEstimate& sample) noexcept {
    if (sampleCount_ == 0) {
        roundTripMicros_ = sample.roundTripMicros;
        clockOffsetMicros_ = sample.offsetMicros;
        sampleCount_ = 1;
    } else {
        // Each term is divided on its own and loses its remainder: 100 with a sample of 107 gives
        // 100 - 12 + 13 = 101.
        roundTripMicros_ = roundTripMicros_ - roundTripMicros_ / 8 + sample.roundTripMicros / 8;
        clockOffsetMicros_ = clockOffsetMicros_ - clockOffsetMicros_ / 8 + sample.offsetMicros / 8;
        ++sampleCount_;
    }
    latest_ = sample;
}

}  // namespace velmor::transport
