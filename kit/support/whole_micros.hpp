#pragma once
// Between std::chrono spans and the whole microseconds that uptime stamps and the integer cores count in.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace velmor::support {

// A span as the whole microseconds that integer instants count in; a negative span counts as none.
inline std::uint64_t wholeMicros(std::chrono::microseconds span) {
    return span.count() > 0 ? static_cast<std::uint64_t>(span.count()) : 0;
}

// A span counted in whole microseconds, as a duration (the longest one when it does not fit).
inline std::chrono::microseconds microsSpan(std::uint64_t micros) {
    using Rep = std::chrono::microseconds::rep;
    const auto longest = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    return std::chrono::microseconds(static_cast<Rep>(std::min(micros, longest)));
}

}  // namespace velmor::support
