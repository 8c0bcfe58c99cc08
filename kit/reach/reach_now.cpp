/*
 * Reads the clocks as whole milliseconds and meters events with a token bucket that works only on
 * the times handed to it, so its results follow from its inputs alone.
 */
#include "kit/reach/reach_now.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "kit/support/clocks.hpp"

namespace velmor::reach {

namespace {
template <class Clock>
std::uint64_t millisOf() noexcept {
    const auto since = Clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}
}  // namespace

ReachNow ReachNow::current() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double millis = std::chrono::duration<double, std::milli>(since).count();
    ReachNow now;
    // A clock set before 1970 gives a negative count, and converting that to an unsigned integer
    // would be undefined.
    now.wallMillis = millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
    now.uptimeMillis = continuousMillis();
    return now;
}

std::uint64_t ReachNow::continuousMillis() noexcept { return millisOf<support::ContinuousClock>(); }

std::uint64_t ReachNow::awakeMillis() noexcept { return millisOf<support::UptimeClock>(); }

ReachNow ReachNow::advanced(std::uint64_t millis) const noexcept {
    ReachNow later;
    if (__builtin_add_overflow(wallMillis, millis, &later.wallMillis) ||
        __builtin_add_overflow(uptimeMillis, millis, &later.uptimeMillis)) {
        std::abort();
    }
    return later;
}

void ReachBucket::refill(std::uint64_t now) noexcept {
    // The first call only sets the starting point, since there is no earlier time to earn tokens
    // from.
    if (!last) {
        last = now;
        return;
    }
    if (now > *last) {
        // Example: 0.5 tokens at 2 per second become 1.0 after 250 ms, enough for one take.
        tokens = std::min(burst, tokens + static_cast<double>(now - *last) / 1000.0 * perSecond);
        last = now;
    }
}

bool ReachBucket::take(std::uint64_t now) noexcept {
    refill(now);
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

}  // namespace velmor::reach
