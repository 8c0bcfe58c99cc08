#pragma once

#include <chrono>
#include <cstdint>

namespace velmor::video {

// A span as the whole microseconds of uptime that the integer cores count in; a negative span counts as none.
inline std::uint64_t wholeMicros(std::chrono::microseconds span) {
    return span.count() > 0 ? static_cast<std::uint64_t>(span.count()) : 0;
}

}  // namespace velmor::video
