#pragma once

#include <chrono>

#include "kit/support/clocks.hpp"

namespace velmor::video {

// Instants of the monotonic uptime clock (CLOCK_MONOTONIC); value types take them as arguments
// and never read a clock themselves.
using Instant = support::UptimeClock::time_point;
using Duration = support::UptimeClock::duration;

inline double seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace velmor::video
