#pragma once
// The reach code's clock reading and its token bucket. Decision logic never reads a clock: its owner takes
// one ReachNow per event and hands the same value to every decision made for it.

#include <cstdint>
#include <optional>

namespace velmor::reach {

struct ReachNow {
    std::uint64_t wallMillis = 0;    // Unix milliseconds; calendar quantities and times sent to peers
    std::uint64_t uptimeMillis = 0;  // continuous milliseconds since boot (counts through suspend); every expiry

    // A fresh reading: the system clock (0 before 1970) and CLOCK_BOOTTIME.
    static ReachNow current() noexcept;
    // CLOCK_BOOTTIME in milliseconds: keeps counting while the machine sleeps.
    static std::uint64_t continuousMillis() noexcept;
    // CLOCK_MONOTONIC in milliseconds: stops while the machine sleeps. Comparing its advance with that of
    // continuousMillis over the same span tells how long the machine slept.
    static std::uint64_t awakeMillis() noexcept;

    // The UTC day number and the minute number of the wall clock, in their low 32 bits.
    std::uint32_t day() const noexcept { return static_cast<std::uint32_t>(wallMillis / 86'400'000ULL); }
    std::uint32_t minute() const noexcept { return static_cast<std::uint32_t>(wallMillis / 60'000ULL); }

    // Both readings later by the same amount; an overflow (impossible with real clocks) aborts.
    ReachNow advanced(std::uint64_t millis) const noexcept;

    friend bool operator==(const ReachNow&, const ReachNow&) = default;
};

// A token bucket with fractional tokens that refills continuously on uptime milliseconds. Made full:
// ReachBucket{perSecond, burst, burst}.
struct ReachBucket {
    double perSecond = 0;
    double burst = 0;
    double tokens = 0;
    std::optional<std::uint64_t> last;  // uptime of the last refill; absent before the first use

    static ReachBucket full(double perSecond, double burst) noexcept { return {perSecond, burst, burst, {}}; }

    // Adds the tokens earned since `last` (capped at the burst); a time not after `last` changes nothing.
    void refill(std::uint64_t now) noexcept;
    // Refills, then takes one token when a whole one is there. A refused take costs nothing.
    bool take(std::uint64_t now) noexcept;
};

}  // namespace velmor::reach
